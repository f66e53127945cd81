// Tells the agent's injected input from the person's own: the agent posts every
// viewer event through the display server's core XTEST devices, and only the
// pointer, wheel and keyboard types below count as input at all.
#pragma once

#include <optional>

#include "platform/ui/system_event.h"

namespace trd::indicator {

enum class HelperInputKind { press, follow, move, scroll, key };

namespace HelperInputMark {

// The kind of a marked type; none for every type that is never diverted.
std::optional<HelperInputKind> kind(platform::ui::SystemEventType type);
// True when `event` is of a marked type and came from the agent.
bool isHelperInput(const platform::ui::SystemEvent& event);

}  // namespace HelperInputMark

}  // namespace trd::indicator
