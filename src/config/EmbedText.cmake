# Writes OUTPUT, a C++ source that defines common::DefaultConfigText() as the
# exact bytes of INPUT. Run with: cmake -DINPUT=... -DOUTPUT=... -P EmbedText.cmake
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} at build time. Do not edit.
#include \"config/DefaultConfigText.h\"

namespace common {

namespace {
const char cDefaultConfigText[] = {${_bytes} '\\0'};
}  // namespace

const std::string& DefaultConfigText() {
    static const std::string s_Text(cDefaultConfigText, sizeof cDefaultConfigText - 1);
    return s_Text;
}

}  // namespace common
")
