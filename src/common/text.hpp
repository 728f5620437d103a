#pragma once
// Text helpers shared by the session code: UTF-8 checking and repair of client and program bytes,
// the quoted rendering of trace records, escaped names in records, shell quoting and
// terminal-sequence stripping.

#include <cstddef>
#include <string>
#include <string_view>

namespace orxd {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subpart (Unicode's "substitution of maximal subparts") with one
// U+FFFD; overlong forms, surrogates and values above U+10FFFF are ill-formed. Valid input is
// returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// The double-quoted rendering used by trace records: \" \\ \t \r \n \0 escaped, every other control
// character, every non-printable character and every Grapheme_Extend character written as \u{hex};
// everything else, the single quote included, unchanged. Expects valid UTF-8; an ill-formed
// sequence is rendered as U+FFFD.
std::string quoted(std::string_view text);

// A name from a client or a file (a key type, an option) as the log may show it: printable ASCII, cut after
// `limit` characters, the cut marked "...".
std::string printable_name(std::string_view name, std::size_t limit);

// How many characters of a client-chosen text a record shows.
constexpr std::size_t kRecordTextLimit = 256;

// Client-chosen text (a user name, an account) as it may appear inside a log or audit record, escaped as
// escape_line() does and cut after kRecordTextLimit characters, the cut marked "...[<n> more bytes]", so
// that a client can make no record longer than that.
std::string escape_controls(std::string_view text);

// A whole record that carries client-chosen text (the engine's records): each control character
// (U+0000-U+001F, U+007F-U+009F), line and paragraph separator (U+2028, U+2029) and bidirectional
// control (U+202A-U+202E, U+2066-U+2069) written as quoted() writes it (\n, \r, \t, \0, \u{1b},
// \u{2028}, ...), so that the text can neither end the record, nor drive the terminal of whoever reads it,
// nor show itself in another order. Every other byte, the backslash and the double quote included,
// stays as it is. Not cut.
std::string escape_line(std::string_view text);

// POSIX shell single-quoting: the shell turns the result back into exactly `text`, as one word.
std::string shell_quote(std::string_view text);

// Drops terminal control sequences (CSI, OSC and other string sequences, other ESC sequences) and
// carriage returns; line feeds and all other text stay.
std::string strip_terminal_sequences(std::string_view text);

}  // namespace orxd
