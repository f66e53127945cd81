// The console-user facts the supervision works with, from the remote-access control plane.
#pragma once

#include "daemon/remote/console_users.h"

namespace trd::daemon::supervision {

namespace pb = ::tovanremotedesktop::ipc::v1;

using remote::Accounts;
using remote::ConsoleOwner;
using remote::ConsoleOwnerKind;
using remote::ConsoleSessionMonitor;
using remote::ConsoleUser;
using remote::ConsoleUserKind;
using remote::ConsoleUsers;
using remote::ConsoleUserSession;
using remote::ConsoleUserStore;
using remote::ConsoleUserWatcher;
using remote::ConsoleView;
using remote::ConsoleViewTracker;

}  // namespace trd::daemon::supervision
