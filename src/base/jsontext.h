#pragma once
// A post-pass over serialised JSON text: "<", ">", "&", U+2028 and U+2029 become
// \u escapes, so the text is safe inside HTML and JavaScript. These characters
// only ever occur inside JSON strings, so the pass never touches structure.

#include <string>

namespace base {

std::string HTMLSafeJSON(std::string_view json);

}  // namespace base
