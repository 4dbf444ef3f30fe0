// A fast reader for the common shape of machine profiles: one pass over the
// bytes straight into key records, for the valid documents that use only the
// profile's own members in plain form.
//
// Why a scanner of our own beside the JSON library: a profile of 50,000 keys
// (3.9 MB) must load in a few milliseconds, and the library's SAX pass alone
// takes 27-30 ms on it. The scanner accepts only a narrow, strict subset: plain
// strings of ASCII (escapes only of ASCII characters), numbers in JSON's own
// grammar, each known member at most once, no unknown member, no error of any
// kind. On anything else it answers absent and the caller reads the text with
// the library's loader, which stays the authority: every error message and
// every unusual document (text beyond ASCII, repeated or unknown members,
// products that are neither text nor a plain whole number) goes through the library, so the two can
// never answer differently (a differential fuzzer and tests hold them to that).
//
// Pure function: any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/sim/machine_profile.h"

namespace sim {

// The profile `text` describes when the scanner fully accepts it; absent when
// it does not (which says nothing about whether the text is a valid profile).
std::optional<MachineProfile> scanMachineProfile(std::string_view text);

}  // namespace sim
