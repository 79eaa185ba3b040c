// Histogram keeping for the ingest engine: histogram lines and the 'h'/'H'
// values of "M" lines become one histogram series per metric and window,
// written to OUT/<check uuid>/<name>.<window>.hist (<name> as for the NNT
// files; the record format is in common/hist_file.hh).
//
// Histograms at the same millisecond within one run are summed. When a file
// already holds the window, its entries at times that the new data also has
// are replaced and the others kept, so folding the same lines again gives
// byte-identical files and later data extends them. 'H' values (cumulative)
// go to records of their own, flagged cumulative, beside the others.
//
// A file that cannot be read as histogram records, or whose window cannot be
// decoded whole, is left as it is and reported: it is never overwritten.
// Files are written whole (temporary file, fsync, rename).
//
// Threads: like the engine, one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/ingest_engine.hh"

namespace mirvel::ingest {

class hist_keeper : public histogram_sink {
 public:
  // open_buckets: how many buckets (about 12 bytes each) may be added before
  // every window is packed into its serialized form, about a sixth of the
  // memory; a packed window is read back when a later line falls into it.
  // The files written do not depend on it.
  explicit hist_keeper(uint32_t window_seconds = 3600, uint64_t open_buckets = 8u << 20);
  ~hist_keeper() override;
  hist_keeper(const hist_keeper &) = delete;
  hist_keeper &operator=(const hist_keeper &) = delete;

  void set_error_handler(error_handler h);

  bool add(const char *line, size_t len, uint64_t ts_ms, bool bundled) override;
  int flush(const std::string &out, bool final) override;

  uint64_t samples() const;        // histograms kept
  uint64_t files_written() const;  // files written by flush

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace mirvel::ingest
