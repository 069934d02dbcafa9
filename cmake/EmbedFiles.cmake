# cmake -DOUT=<file.cpp> -DDIR=<folder> -DHEADER=<include> -DNAMESPACE=<ns> -P EmbedFiles.cmake
# Writes a C++ source that holds every file of DIR as bytes, in the table
# `kShippedFiles` ({name, data, size}) with its count `kShippedFileCount`.
file(GLOB _files RELATIVE ${DIR} ${DIR}/*)
list(SORT _files)
set(_arrays "")
set(_table "")
set(_n 0)
foreach(_f IN LISTS _files)
  file(READ ${DIR}/${_f} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "static const unsigned char kFile${_n}[] = {${_bytes}0};\n")
  string(APPEND _table "    {\"${_f}\", kFile${_n}, sizeof kFile${_n} - 1},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Made by cmake/EmbedFiles.cmake from ${DIR}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\n${_arrays}\nconst ShippedFile kShippedFiles[] = {\n${_table}};\nconst std::size_t kShippedFileCount = ${_n};\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
