// SPDX-License-Identifier: MIT
// The tap's DTU side across a replug: whether its device can come back at
// all, and the wait for it to.
#pragma once

namespace zeldtu::tools {

// A pseudo-terminal named as itself never comes back: once it is gone its
// number is free for any new one, which would be another's line.  A link to
// one (zeldtu-sim --link) and a real device's name do.  Judged while the
// device is there.
bool comes_back(const char* device);
// Waits for the DTU's device to come back, looking a few times a second,
// and opens it as the library does: -1 once `stop` is readable.
int wait_for_device(const char* device, int stop);

}  // namespace zeldtu::tools
