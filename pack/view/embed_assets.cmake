# Writes the page's files into a C++ source, as arrays of bytes:
#   cmake -DOUTPUT=view_assets.cpp -DPAGE=page -P embed_assets.cmake
# Each file is served at /NAME with the type its extension gives.
set(types html=text/html js=text/javascript css=text/css svg=image/svg+xml)
set(code "// Generated from pack/view/page/ by embed_assets.cmake.\n#include \"view_assets.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(name index.html app.js app.css favicon.svg)
  file(READ "${PAGE}/${name}" bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND code "const unsigned char asset${index}[] = {\n${bytes}0};\n")
  string(REGEX MATCH "[^.]+$" extension "${name}")
  set(type "application/octet-stream")
  foreach(pair IN LISTS types)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 value)
    if(key STREQUAL extension)
      set(type "${value}")
      if(value MATCHES "^text/")
        string(APPEND type "@CHARSET@")
      endif()
    endif()
  endforeach()
  string(APPEND table "    {\"/${name}\", \"${type}\", asset${index}, sizeof asset${index} - 1},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND code "\nconst ViewAsset assets[] = {\n${table}};\n\n}  // namespace\n\n"
       "const ViewAsset* find_asset(const std::string& path) {\n"
       "    for (const ViewAsset& asset : assets)\n"
       "        if (path == asset.path) return &asset;\n"
       "    return nullptr;\n}\n")
string(REPLACE "@CHARSET@" "; charset=utf-8" code "${code}")
file(WRITE "${OUTPUT}" "${code}")
