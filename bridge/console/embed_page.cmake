# Turns the console page into a C++ source file: the page's bytes as one
# string, and the Content-Security-Policy that allows exactly its one inline
# script and its one inline style, by their SHA-256 hashes. Run as
#   cmake -DPAGE=console.html -DOUT=console_page.cpp -P embed_page.cmake
# so the page stays plain HTML in the tree and its hashes can never drift
# from its text.

file(READ "${PAGE}" page)

# The text between the first `<${tag}>` and the following `</${tag}>`, which
# is what a browser hashes for the policy. The page keeps exactly one of each
# and gives the tags no attributes.
function(element_text tag out)
  string(FIND "${page}" "<${tag}>" open)
  string(FIND "${page}" "</${tag}>" close)
  if(open EQUAL -1 OR close EQUAL -1)
    message(FATAL_ERROR "${PAGE}: no <${tag}> element")
  endif()
  string(LENGTH "<${tag}>" tag_length)
  math(EXPR start "${open} + ${tag_length}")
  math(EXPR length "${close} - ${start}")
  string(SUBSTRING "${page}" ${start} ${length} text)
  # A second element of the kind would be refused by the policy at run time.
  string(SUBSTRING "${page}" ${close} -1 rest)
  string(FIND "${rest}" "<${tag}" again)
  if(NOT again EQUAL -1)
    message(FATAL_ERROR "${PAGE}: more than one <${tag}> element")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Base64 of the bytes spelled by `hex` (the policy wants hashes in base64,
# CMake gives them in hex).
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_length)
  set(result "")
  set(i 0)
  while(i LESS hex_length)
    math(EXPR left "${hex_length} - ${i}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${i} ${left} group)
    # Pad the group to three bytes; the missing bytes become "=".
    set(pad 0)
    while(left LESS 6)
      string(APPEND group "00")
      math(EXPR left "${left} + 2")
      math(EXPR pad "${pad} + 1")
    endwhile()
    math(EXPR bits "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${bits} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 digit)
      string(APPEND result "${digit}")
    endforeach()
    if(pad GREATER 0)
      string(LENGTH "${result}" result_length)
      math(EXPR keep "${result_length} - ${pad}")
      string(SUBSTRING "${result}" 0 ${keep} result)
      foreach(n RANGE 1 ${pad})
        string(APPEND result "=")
      endforeach()
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

element_text(script script_text)
element_text(style style_text)
string(SHA256 script_hex "${script_text}")
string(SHA256 style_hex "${style_text}")
hex_to_base64("${script_hex}" script_hash)
hex_to_base64("${style_hex}" style_hash)

# Nothing but the page's own script, its own style and calls to its own
# origin; no frames around it, no forms sent anywhere, no base to redirect
# relative fetches.
set(policy "default-src 'none'; script-src 'sha256-${script_hash}'; style-src 'sha256-${style_hash}'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

set(delimiter "wf_console_page")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE} holds the raw string delimiter ${delimiter}")
endif()

file(WRITE "${OUT}.tmp" "// Generated from bridge/console/console.html by embed_page.cmake.\n"
  "#include \"bridge/console/console_page.h\"\n\n"
  "namespace wf::bridge {\n\n"
  "const std::string_view CONSOLE_PAGE = R\"${delimiter}(${page})${delimiter}\";\n\n"
  "const std::string_view CONSOLE_POLICY = \"${policy}\";\n\n"
  "}  // namespace wf::bridge\n")
# Only a changed page rewrites the source, so an unchanged one compiles once.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
