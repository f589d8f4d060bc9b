// SPDX-License-Identifier: MIT
#include "stable_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zeldtu::tools {

bool StableLink::usable(std::string& why) const {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as a link.
    if (path_.empty() || lstat(path_.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
    why = path_ + ": there is a file there that is not a symbolic link";
    return false;
}

bool StableLink::point_to(const std::string& target, std::string& why) {
    if (path_.empty()) return true;
    if (!usable(why)) return false;
    const std::string made = path_ + ".new." + std::to_string(getpid());
    // symlink() fails on a name that exists, so a leftover is cleared first; rename() then
    // replaces the old link in one step.
    unlink(made.c_str());
    if (symlink(target.c_str(), made.c_str()) != 0 || rename(made.c_str(), path_.c_str()) != 0) {
        why = path_ + ": " + strerror(errno);
        unlink(made.c_str());
        return false;
    }
    target_ = target;
    return true;
}

void StableLink::remove() {
    if (path_.empty() || target_.empty()) return;
    // readlink() cuts off silently, so the buffer is longer than the target: with "/dev/pts/3"
    // expected, "/dev/pts/31" comes back whole and does not compare equal.
    std::vector<char> now(target_.size() + 2);
    const ssize_t n = readlink(path_.c_str(), now.data(), now.size());
    if (n >= 0 && std::string(now.data(), static_cast<size_t>(n)) == target_) unlink(path_.c_str());
    target_.clear();
}

}  // namespace zeldtu::tools
