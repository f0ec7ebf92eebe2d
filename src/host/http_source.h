// Internet radio and files on web servers: an http:// or https:// URL read
// through libcurl as a stream of bytes (forward only), redirects followed.
//
// ICY metadata is asked for; where the server gives it, it is taken out of
// the audio, and each new StreamTitle becomes a title event at its place in
// the bytes. The station's name and genre come from the answer's headers.
// A connection that drops (before the length its answer gave, or, without
// one, a station's: its stream has no end of its own) is opened again, up
// to five tries with waits of 1, 2, 4, 8 and 16 seconds, each told by a
// notice; a file of known length goes on where it broke off. When every try
// fails, the data end there and the description's failure() says why. While a read waits, the wait hook is called; when it
// says so, the source stops waiting and its data end.
#pragma once

#include <memory>
#include <string>

#include "stream/byte_source.h"

namespace harlune {

// Whether the name is an http:// or https:// URL (the scheme in any case).
bool is_http_url(const std::string& name);

// Connects and waits for the answer. Whatever keeps it from giving audio
// (the library, the name, the connection, the HTTP status, a content type
// that is not MPEG audio) throws FatalError("File could not open...") with
// "URL: REASON" as its detail.
std::unique_ptr<ByteSource> open_url_source(const std::string& url);

// The tries after a connection dropped, and the wait before the first.
inline constexpr int kReconnectTries = 5;
inline constexpr int kFirstReconnectWaitMs = 1000;

}  // namespace harlune
