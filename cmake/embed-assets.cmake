# Writes OUTPUT, a C++ source holding each file of ASSETS (a list of
# "url-path|content-type|file") as a raw string, so that the program serves
# them from its own binary: nothing is read from disk or fetched at run time.
# Run with cmake -P.
set(body "// Generated from the files of host/panel/web by cmake/embed-assets.cmake.\n")
string(APPEND body "#include \"panel/assets.h\"\n\nnamespace vhost {\n\nconst PanelAsset PanelAssets[] = {\n")
set(count 0)
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" text)
  string(FIND "${text}" ")VORTAN_ASSET\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string's end marker")
  endif()
  string(APPEND body "    {\"${url}\", \"${type}; charset=utf-8\", R\"VORTAN_ASSET(${text})VORTAN_ASSET\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
string(APPEND body "};\n\nconst int PanelAssetCount = ${count};\n\n}  // namespace vhost\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
