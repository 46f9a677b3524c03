# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol -P embed_file.cmake
# Writes the bytes of INPUT as `const unsigned char NAME[]` and their count as
# `const unsigned long long NAME_size`.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}.\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const unsigned long long ${NAME}_size;\n"
  "alignas(16) const unsigned char ${NAME}[] = {\n${_bytes}\n};\n"
  "const unsigned long long ${NAME}_size = ${_size};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
