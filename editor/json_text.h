// Writes large texts as JSON strings directly into an answer. The load and save answers carry the
// whole configuration; writing it once into a buffer reserved up front avoids the repeated growing
// and copying of a general serializer. Pure function; any task may call it.
#pragma once

#include <string>
#include <string_view>

namespace editor {

// Appends `text` as a quoted JSON string: quotes, backslashes and control characters escaped,
// everything else (UTF-8 included) copied as it is.
void AppendJsonString(std::string& out, std::string_view text);

// The number of bytes AppendJsonString adds for `text`, for sizing a buffer up front.
size_t JsonStringSize(std::string_view text);

}  // namespace editor
