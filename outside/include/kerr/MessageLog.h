// The message log of the common library: where a library tells the user something.
//
// Levels: 0 debug, 1 information, 2 warning, 3 error. By default a message goes to standard
// error as "aerotile [warning]: text". A host installs its own sink to show messages its way.
#pragma once

#include <aerotile/Export.h>

#include <functional>
#include <string>

using kerr_MessageSink = std::function<void(int level, const std::wstring& text)>;

// Hands `text` at `level` to the installed sink. Safe to call from any thread; a sink that
// throws has its exception swallowed, since logging must never fail the caller.
AEROTILE_API void kerr_MessageLog(int level, const std::wstring& text);

// Installs `sink` (an empty function restores the default) and returns the previous one.
AEROTILE_API kerr_MessageSink kerr_SetMessageSink(kerr_MessageSink sink);
