// One module of gains that bring their own process down, for the isolated
// inserts. Every class is the stereo gain of the gain module (parameter 0
// "Gain", factor 2 x value, state one little-endian float) plus parameter 1
// "Fault", and goes down in its one way:
//   1 "Crash Gain"      in process, when "Fault" is set: 0.25 writes through
//                       a null pointer, 0.5 exits with status 3, 0.75 never
//                       returns
//   2 "Crash Activate"  in setActive(true)
//   3 "Crash Editor"    when its editor view is asked for
//   4 "Crash Get State" in getState, once it has processed a block that is
//                       not silent
//   5 "Crash Set State" in setState
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "test_plugin_support.h"

namespace wf::testplugin {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr uint32 MODULE = 10;
const FUID CONTROLLER_ID = testClassId(MODULE, 0x10);
const FUID EDITOR_CONTROLLER_ID = testClassId(MODULE, 0x11);
constexpr ParamID GAIN = 0;
constexpr ParamID FAULT = 1;

enum Way : uint32 { IN_PROCESS = 1, IN_ACTIVATION, IN_EDITOR, IN_GET_STATE, IN_SET_STATE };

// A real SIGSEGV also in sanitizer builds, whose handlers would turn it into
// an exit: the default action comes back first, and the store is not
// checked.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void crash() {
  std::signal(SIGSEGV, SIG_DFL);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

class CrashProcessor final : public StereoEffect {
 public:
  explicit CrashProcessor(Way way) : way_(way) {
    setControllerClass(way == IN_EDITOR ? EDITOR_CONTROLLER_ID : CONTROLLER_ID);
  }

  tresult PLUGIN_API setActive(TBool state) override {
    if (way_ == IN_ACTIVATION && state) {
      crash();
    }
    return StereoEffect::setActive(state);
  }

  tresult PLUGIN_API process(ProcessData& data) override {
    double value = 0;
    if (lastParameterValue(data, GAIN, value)) {
      gain_ = static_cast<float>(value);
    }
    if (lastParameterValue(data, FAULT, value)) {
      if (value > 0.6) {
        for (;;) {
          ::pause();
        }
      }
      if (value > 0.4) {
        std::_Exit(3);
      }
      if (value > 0.1) {
        crash();
      }
    }
    passThrough(data);
    for (int32 c = 0; data.numOutputs > 0 && c < data.outputs[0].numChannels; ++c) {
      for (int32 k = 0; k < data.numSamples; ++k) {
        float& sample = data.outputs[0].channelBuffers32[c][k];
        heard_ = heard_ || sample != 0.0f;
        sample *= 2.0f * gain_;
      }
    }
    return kResultOk;
  }

  tresult PLUGIN_API setState(IBStream* state) override {
    if (way_ == IN_SET_STATE) {
      crash();
    }
    float value = 0;
    if (!readFloat(state, value)) {
      return kResultFalse;
    }
    gain_ = value;
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    if (way_ == IN_GET_STATE && heard_) {
      crash();
    }
    return writeFloat(state, gain_) ? kResultOk : kResultFalse;
  }

 private:
  Way way_;
  // The host may save the state while a block runs, as a real host does.
  std::atomic<float> gain_{0.5f};
  std::atomic<bool> heard_{false};
};

class CrashController : public EditController {
 public:
  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult result = EditController::initialize(context);
    if (result == kResultOk) {
      parameters.addParameter(STR16("Gain"), nullptr, 0, 0.5, ParameterInfo::kCanAutomate, GAIN);
      parameters.addParameter(STR16("Fault"), nullptr, 0, 0, ParameterInfo::kCanAutomate, FAULT);
    }
    return result;
  }
  tresult PLUGIN_API setComponentState(IBStream* state) override {
    float value = 0;
    if (!readFloat(state, value)) {
      return kResultFalse;
    }
    return setParamNormalized(GAIN, value);
  }
};

class CrashEditorController final : public CrashController {
 public:
  IPlugView* PLUGIN_API createView(FIDString) override { crash(); }
};

template <Way W>
FUnknown* create() {
  return asComponent(new CrashProcessor(W));
}

}  // namespace

const std::vector<ClassEntry>& moduleClasses() {
  static const std::vector<ClassEntry> classes = {
      {testClassId(MODULE, IN_PROCESS), kVstAudioEffectClass, "Crash Gain", "Fx", "",
       create<IN_PROCESS>},
      {testClassId(MODULE, IN_ACTIVATION), kVstAudioEffectClass, "Crash Activate", "Fx", "",
       create<IN_ACTIVATION>},
      {testClassId(MODULE, IN_EDITOR), kVstAudioEffectClass, "Crash Editor", "Fx", "",
       create<IN_EDITOR>},
      {testClassId(MODULE, IN_GET_STATE), kVstAudioEffectClass, "Crash Get State", "Fx", "",
       create<IN_GET_STATE>},
      {testClassId(MODULE, IN_SET_STATE), kVstAudioEffectClass, "Crash Set State", "Fx", "",
       create<IN_SET_STATE>},
      {CONTROLLER_ID, kVstComponentControllerClass, "Crash Controller", "", "",
       [] { return asController(new CrashController); }},
      {EDITOR_CONTROLLER_ID, kVstComponentControllerClass, "Crash Editor Controller", "", "",
       [] { return asController(new CrashEditorController); }},
  };
  return classes;
}

}  // namespace wf::testplugin
