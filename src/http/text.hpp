#pragma once
// Small text helpers shared by the engine, the logs and the server: status
// reason phrases, path cleaning and escaping, token masking and padding by
// characters (not bytes) so that "µs" lines up like any other unit.
#include <string>
#include <string_view>

namespace quillmesh::http {

// Reason phrase of a status code; empty for codes without one.
std::string_view statusText(int status);

// Lexical path cleaning: collapses repeated "/", resolves "." and "..";
// "" becomes ".".
std::string cleanPath(std::string_view p);
// Joins a group prefix and a relative route path, keeping a final "/" of rel.
std::string joinPaths(std::string_view absolute, std::string_view relative);

// Percent-escapes a decoded path for use in a URL (upper-case hex; letters,
// digits and -_.~$&+,/:;=@ stay as they are).
std::string escapePath(std::string_view p);
// Percent-escapes every byte outside ASCII.
std::string hexEscapeNonASCII(std::string_view s);
// Escapes & < > " ' for HTML text and attributes.
std::string htmlEscape(std::string_view s);

// The raw query with the value of every access_token and token parameter
// replaced by "*"; the rest of the text stays exactly as received.
std::string maskTokenQuery(std::string_view rawQuery);
// A request target ("/path?query") with its query masked as above.
std::string maskTokenTarget(std::string_view target);

// Number of UTF-8 characters in s.
std::size_t runeCount(std::string_view s);
// Pads with blanks to width characters: on the left (right-aligned) or right.
std::string padLeft(std::string_view s, std::size_t width);
std::string padRight(std::string_view s, std::size_t width);

// True when s is an IPv4 or IPv6 address in text form (no zone, no brackets).
bool isIPAddress(std::string_view s);

}  // namespace quillmesh::http
