#pragma once
// URLs in error texts without the user name and password they may carry: a URL the program was
// given, and URLs quoted inside a library's message.

#include <string>
#include <string_view>

namespace korvex {

// A URL's text as messages show it: without the user name and password of its authority (the
// part before the last "@"), the bytes the parser reads as them, and then without tabs and line
// breaks and with each invalid UTF-8 sequence as U+FFFD. Any text is taken: in one that does not
// parse, an authority is looked for as a special or a non-special URL would have one. Text
// without credentials comes back unchanged.
std::string url_without_credentials(std::string_view text);

// The same for URLs inside a free text, such as a library's error message: after every "://" the
// authority, ending at a delimiter of URLs, white space or a quote, loses what precedes its last "@".
std::string text_without_url_credentials(std::string_view text);

} // namespace korvex
