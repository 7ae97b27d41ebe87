#pragma once
// One thread that lives as long as the program and lends itself to one task
// at a time: the YUYV encoder converts strips on it while it encodes. Making
// a thread for every frame cost more than the conversion it saved.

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

  struct State;
  State* state_ = nullptr;
};

}  // namespace ombrix::camera
