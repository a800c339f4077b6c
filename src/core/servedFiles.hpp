// Files of a page's folder as both renderers serve them: opened only when
// they lie beneath the folder, and typed by one table of extensions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tilvane::servedFiles {

// The folder as a descriptor that files are opened beneath (O_PATH), or -1
// with errno.
int openFolder(const std::string& folder);

// Opens `relative` (no leading "/") below the folder `folderFd` names, read
// only and non-blocking, only if what it resolves to, symbolic links
// followed, lies inside `folder`. -1 with errno when it does not open; EXDEV
// when it leads outside.
int openBeneath(int folderFd, const std::string& folder, const std::string& relative);

// A request's path as a name beneath the served folder: percent-escapes
// decoded, then dot segments removed as RFC 3986 (5.2.4) says, so that the
// result always begins with "/" and holds no "." or ".." segment. None for a
// path that can name no file: a malformed escape, an escaped "/" or NUL, or
// bytes that are not UTF-8.
std::optional<std::string> resolvePath(std::string_view path);

// Whether `path` names something strictly inside `folder` ("/a/b" is inside
// "/a", "/a" and "/ab" are not), by the text alone.
bool lexicallyInside(std::string_view path, std::string_view folder);

// The extension of the last segment of `path`, dot included: from its last
// ".", where a "." that begins the name, ends it or is followed by another
// "." starts none. Empty when there is none.
std::string_view extensionOf(std::string_view path);

// The "Content-Type" a file is sent with, by its extension compared exactly
// (case matters); empty for an extension the table does not name, which each
// renderer answers with its own fallback.
std::string_view mediaTypeFor(std::string_view path);

}  // namespace tilvane::servedFiles
