// Reply forms shared by every SCPI handler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/io.h"

namespace halvren {

// Replies are built in the storage of the last one written on the same thread, which the line
// loop hands back: a loop of small replies allocates nothing.
bytes text(std::string_view s);                             // s and LF
bytes text(std::initializer_list<std::string_view> parts);  // the parts joined, and LF
bytes integer(std::int64_t n);                              // signed decimal and LF
bytes block(byteView data);                                 // #<digits><length><data> and LF
std::string blockHeader(std::size_t length);  // the "#<digits><length>" in front of a block
result<bytes> noReply(const result<>& r);     // a command's outcome as a handler's: no bytes
bytes verbatim(byteView reply);               // a reply built once, as it is
void recycleReply(bytes&& written);           // its storage for the next reply

}  // namespace halvren
