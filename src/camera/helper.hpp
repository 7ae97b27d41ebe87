#pragma once
// One thread that lives as long as the program and lends itself to one task
// at a time: the YUYV encoder converts strips on it while it encodes. Making
// a thread for every frame cost more than the conversion it saved.

#include <atomic>

namespace ombrix::camera {

class Helper {
 public:
  // The program's helper, started on first use. None when this process may
  // run on one processor only (the helper could only take turns with the
  // caller) or when no thread can be started.
  static Helper* available();

  // Hands `run(context)` to the helper; false when it is busy with another
  // caller's task, which the caller then does without it.
  bool offer(void (*run)(void*), void* context);

  // After a successful offer: returns once the helper has finished the task,
  // or has been kept from starting it. The task must end by itself (the
  // caller tells it to stop before reclaiming).
  void reclaim();

 private:
  Helper() = default;
  void serve();

  // idle -> claimed -> offered (a caller) -> running (the helper) -> finished
  // (the helper) -> idle (the same caller); or offered -> idle when the caller
  // reclaims a task the helper has not begun. The task is written while the
  // caller holds `claimed`, so the helper never reads half of it; and only the
  // caller that offered leaves `finished`, so no other offer can slip in
  // before it has seen the end.
  enum : int { idle, claimed, offered, running, finished };
  std::atomic<int> phase_{idle};
  void (*run_)(void*) = nullptr;
  void* context_ = nullptr;
};

}  // namespace ombrix::camera
