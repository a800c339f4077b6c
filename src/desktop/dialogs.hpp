// Native dialogs and the window controls. GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/webview.hpp"

namespace tilvane::webview {

enum DialogKind : std::int64_t { DialogOpen = 0, DialogSave = 1, DialogAlert = 2 };

// Dialog flags: bit 0 picks a folder (open); bits 1-2 the message type (alert).
inline constexpr std::int64_t FlagDirectory = 1;
inline constexpr std::int64_t FlagInfo = 2;
inline constexpr std::int64_t FlagWarning = 4;
inline constexpr std::int64_t FlagError = 6;

// Runs the dialog modally; returns the chosen absolute path (at most 4095
// bytes) or "". Throws std::out_of_range for flags outside 32 bits.
std::string dialog(Webview w, std::int64_t kind, std::int64_t flags, const std::string& title,
                   const std::string& text, const std::string& filter);
std::string dialogOpen(Webview w, const std::string& title, std::int64_t flag,
                       const std::string& filter);
std::string info(Webview w, const std::string& title, const std::string& text);

void setFullscreen(Webview w, bool fullscreen);
void setBackgroundColor(Webview w, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::uint8_t alpha);
// Each limit stays in force when the other is set. Throws std::out_of_range
// for sizes outside 32 bits, changing nothing.
void setMinSize(Webview w, std::int64_t width, std::int64_t height);
void setMaxSize(Webview w, std::int64_t width, std::int64_t height);
// An empty path, or a file that cannot be loaded, leaves the icon as it is.
void setIcon(Webview w, const std::string& path);
void setDecorated(Webview w, bool decorated);
void present(Webview w);

}  // namespace tilvane::webview
