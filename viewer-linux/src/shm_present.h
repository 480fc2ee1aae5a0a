// Puts images that live in shared memory (shm_pixels) onto a GTK widget's
// X11 drawing with MIT-SHM: the X server reads the pixels where they are,
// no copy is made on this side. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>

#include "corvane_viewer_linux/shm_pixels.h"

namespace corvane_viewer_linux::shm_present {

class ShmPresenter {
 public:
  // For the display `widget` is on; null when that is not an X11 display
  // with MIT-SHM and 32-bit pixels for depth 24.
  static std::unique_ptr<ShmPresenter> for_widget(GtkWidget* widget);
  // Waits for the X server to have read what was put, then detaches every
  // segment this attached.
  ~ShmPresenter();
  ShmPresenter(const ShmPresenter&) = delete;
  ShmPresenter& operator=(const ShmPresenter&) = delete;

  // Puts the image (iw x ih pixels B, G, R, x from `data`, rows of iw * 4
  // bytes, inside `segment`) at (x, y) of cr's user space, within cr's
  // clip, pixel for pixel. False, having put nothing, when cr's target or
  // transformation does not allow that (the caller draws with cairo then).
  bool put(cairo_t* cr, const shm_pixels::ShmPixelMemory::Segment& segment, const std::uint8_t* data, int iw, int ih,
           double x, double y);
  // Returns once the X server has read every image put so far: their
  // memory may then be written again.
  void finish_reads();
  // A segment let go: detached if it was attached.
  void forget(int segment_id);

  std::uint64_t puts() const { return puts_; }

  struct Impl;

 private:
  explicit ShmPresenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint64_t puts_ = 0;
};

}  // namespace corvane_viewer_linux::shm_present
