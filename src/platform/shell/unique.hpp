#pragma once
// One copy of the application per desktop session, by its application id.

#include <gio/gio.h>

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace ombrix::shell {

struct Claim {
  enum class Kind {
    primary,          // this copy holds the id; a later start calls `activate`
    shown_elsewhere,  // a running copy holds it and has shown its window
    alone,            // no session bus, or no answer: this copy runs, unclaimed
  };
  Kind kind;
  std::string why;  // for `alone`
};

// Claims `app_id` on the session bus. `activate` must outlive the process;
// it runs on the GUI thread's loop each time another start asks.
Claim claim_application(const std::string& app_id, std::function<void()>* activate);

// True when the desktop shows tray icons: a StatusNotifier host behind the
// watcher on the session bus, or a system tray on the X screen.
bool tray_host_present();

}  // namespace ombrix::shell
