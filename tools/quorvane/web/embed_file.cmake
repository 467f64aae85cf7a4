# Writes OUTPUT, a C++ file that holds the bytes of INPUT as the array NAME (and NAME##Size).
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}" "#include \"page_assets.h\"\nnamespace qvweb {\nconst char ${NAME}[] = {${bytes} 0};\nconst size_t ${NAME}Size = ${size};\n}  // namespace qvweb\n")
