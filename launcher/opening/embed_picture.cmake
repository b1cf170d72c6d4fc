# Turns one PNG file into a C++ source that defines its bytes:
#   cmake -DINPUT=picture-1.png -DOUTPUT=picture_1.cpp -DSYMBOL=kOpeningPicture1 -P embed_picture.cmake
# The bytes become string-literal escapes, 32 to a line, which compile far faster than
# an initializer list; the terminating zero of the literal is not counted in the size.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\"\n    \"" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${lines}")
file(WRITE "${OUTPUT}" "// Made from ${INPUT} at build time.
#include \"launcher/opening/opening_pictures.h\"

namespace corvane::launcher {

alignas(16) const unsigned char ${SYMBOL}[] =
    \"${escaped}\";
const std::size_t ${SYMBOL}Size = ${size};

}  // namespace corvane::launcher
")
