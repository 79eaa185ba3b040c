/*
 * Repairs a journal after a failed read, but only when the reader's error is one of the two
 * corruption codes. It then repairs the data files of the failing segment and the one after it,
 * and deletes the index files of both.
 */
#include <unistd.h>

#include <cstdio>

#include "journal/journal_log.hh"
#include "journal/journal_reader.h"

using mirvel::journal::log_error;
using mirvel::journal::text;

namespace {

void remove_index(const segq_ctx *ctx, uint32_t log) {
  char path[4096];
  // The segment number is written as eight hex digits: segment 26 gives "0000001a.idx".
  const int n = snprintf(path, sizeof path, "%s/%08x.idx", ctx->path, log);
  // A name that does not fit is not a file of this journal.
  if (n < 0 || size_t(n) >= sizeof path) return;
  // The result is ignored, so an index file that does not exist is no error.
  unlink(path);
}

}  // namespace

extern "C" {

int libmirvel_segq_repair_datafile(const char *id_str, const char *function_name, segq_ctx *ctx,
                                   uint32_t log) {
  const int r = segq_repair_datafile(ctx, log);
  const char *path = ctx ? ctx->path : nullptr;
  if (r < 0)
    log_error("{}: ({}) failed to repair segq datafile for path='{}' log='{}'\n", text(function_name),
              text(id_str), text(path), log);
  else
    log_error("{}: ({}) repaired segq datafile for path='{}', log='{}' - {} damaged segments removed\n",
              text(function_name), text(id_str), text(path), log, r);
  return r;
}

int libmirvel_repair_segq(const char *id_str, const char *function_name, segq_ctx *reader, segq_id *start) {
  log_error("{}: ({}) segq_ctx error code='{}'\n", text(function_name), text(id_str),
            text(segq_ctx_err_string(reader)));
  const int code = segq_ctx_err(reader);
  if ((code != SEGQ_ERR_IDX_CORRUPT && code != SEGQ_ERR_FILE_CORRUPT) || !reader || !start) {
    log_error(
        "{}: ({}) segq repair not performed. segq error is neither SEGQ_ERR_FILE_CORRUPT nor "
        "SEGQ_ERR_IDX_CORRUPT\n",
        text(function_name), text(id_str));
    return -1;
  }
  const uint32_t log = start->log;
  // Neither result is checked: a failed repair shows in the log, while the function goes on and
  // still returns 0.
  libmirvel_segq_repair_datafile(id_str, function_name, reader, log);
  libmirvel_segq_repair_datafile(id_str, function_name, reader, log + 1);
  // Indexes go after the data repair, since removing damaged pieces can leave them out of step
  // with the data.
  remove_index(reader, log);
  remove_index(reader, log + 1);
  log_error("{}: ({}) done repairing segq\n", text(function_name), text(id_str));
  return 0;
}

}  // extern "C"
