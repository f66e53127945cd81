// Edits and readings of SDP text that the WebRTC wrapper makes around the
// engine's offer, and the form of candidate lines.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trd::daemon::sessions {

// The engine's offer with what it leaves out put in: REMB feedback for the
// video payload type (after that type's last rtcp-fb line, when `remb` is
// set) and the data channels' message limit (after the sctp-port line). Lines
// already present are not repeated. Lines end in CRLF; empty lines go.
std::string AmendOffer(std::string_view sdp, bool remb, int payload_type, size_t max_message_size);

// The id that the first "a=extmap" line naming `uri` gives it, where that id fits the one-byte
// header form (1 to 14); 0 where no such line is.
int ExtensionIdOf(std::string_view sdp, std::string_view uri);

// The mid of each media section, in order; empty for a section without one.
std::vector<std::string> MidsOf(std::string_view sdp);

// A candidate line without its attribute prefix "a=", as the viewer's
// signalling carries candidates.
std::string WithoutAttributePrefix(std::string_view candidate);

// Whether a candidate ("candidate:" and its fields, without "a=") names its address as an mDNS
// host name (one ending in ".local"), as browsers name their host candidates.
bool NamesMdnsHost(std::string_view candidate);

}  // namespace trd::daemon::sessions
