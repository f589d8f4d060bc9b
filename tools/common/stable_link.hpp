// SPDX-License-Identifier: MIT
// A symbolic link kept at a stable path to a terminal whose own name changes
// (a new pseudo-terminal after each replug), as udev's by-id names stay the
// same across one: an application opens the same path every time.
#pragma once

#include <string>

namespace zeldtu::tools {

class StableLink {
public:
    // path: where the link is kept; empty for none (every call then does nothing).
    explicit StableLink(std::string path = {}) : path_(std::move(path)) {}
    ~StableLink() { remove(); }
    StableLink(const StableLink&) = delete;
    StableLink& operator=(const StableLink&) = delete;

    // Whether the path is ours to keep a link at: nothing there, or a
    // symbolic link (a file there is someone's).  False, with why set, when not.
    bool usable(std::string& why) const;
    // Points the link at target, in one step (a reader never finds it
    // missing or half made).  False, with why set, when that fails or
    // something that is not a symbolic link is at the path.
    bool point_to(const std::string& target, std::string& why);
    // Removes the link if it is still ours.  Called before the terminal it
    // points at goes: once that terminal is closed its number is free for
    // any new one, and a link left behind a moment would lead an application
    // waiting for it to someone else's line.
    void remove();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string target_;
};

}  // namespace zeldtu::tools
