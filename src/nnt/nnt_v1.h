/* The NNT v1 layout ("NNT1"): a 16-byte header (nnt_hdr) followed by one
 * 32-byte datum per slot, all little-endian, no gaps. A valid file is exactly
 * 16 + 32 * n bytes. Slot i covers [epoch + i*period, epoch + (i+1)*period);
 * the apocalypse is epoch + n*period.
 *
 * The operations are reached through nnt_v1_opset (a static table that is
 * never modified); the handle interface of "nnt/nnt.h" forwards to it. */
#ifndef MIRVEL_NNT_NNT_V1_H
#define MIRVEL_NNT_NNT_V1_H

#include <stdint.h>

#include "libmirvel_defines.h"
#include "nnt/nnt.h"

MIRVEL_BEGIN_DECLS

#define NNT_HDR_V1 "NNT1"

/* typeinfo bits 0-2: the type code; bit 3: no standard deviation stored. */
#define NNT_V1_DATATYPE 0x7
#define NNT_STDDEV_NULL 0x8

/* Type codes; equal to the nnt_type_t values. 7 is invalid in a file. */
#define NNT_V1_ABSENT 0x0
#define NNT_V1_NULL 0x1
#define NNT_V1_i 0x2
#define NNT_V1_I 0x3
#define NNT_V1_l 0x4
#define NNT_V1_L 0x5
#define NNT_V1_n 0x6

/* Slot of time whence in a file with this epoch and period (whence >= epoch). */
#define NNT_V1_WHENCE_TO_OFFSET(epoch, period, whence) \
  ((uint64_t)(whence) / (uint64_t)(period) - (uint64_t)(epoch) / (uint64_t)(period))

/* One stored datum, 32 bytes, little-endian fields. */
typedef struct {
  uint8_t xor_chksum; /* XOR of bytes 1 to 31 */
  uint8_t typeinfo;
  uint16_t count; /* saturated at 65535 */
  float std;      /* zero when NNT_STDDEV_NULL is set */
  union {
    int32_t v_int32; /* codes 2, 3: bytes 8-11, bytes 12-15 zero */
    uint32_t v_uint32;
    int64_t v_int64; /* codes 4, 5, 6: bytes 8-15 */
    uint64_t v_uint64;
    double v_double;
  } value;
  struct {
    float value;
    float stddev;
  } derivative, counter;
} nnt_datum_v1;

/* The checksum a datum must carry: XOR of its bytes 1 to 31. */
static inline uint8_t nnt_v1_dchksum(const nnt_datum_v1 *d) {
  const uint8_t *b = (const uint8_t *)d;
  uint8_t x = 0;
  int i;
  for (i = 1; i < 32; i++) x = (uint8_t)(x ^ b[i]);
  return x;
}
#define DCHKSUM(d) nnt_v1_dchksum(d)

/* Private state of a v1 handle or readfast handle. */
typedef struct {
  uint64_t create_time; /* seconds; the file's access time at open */
  size_t start;         /* byte offset of slot 0: always 16 */
} v1_meta;

extern const nnt_opset nnt_v1_opset;

/* The sixteen operations, in their slot order. Reached through the handle
 * interface; results as documented there. */
int nnt_v1_init(nnt_handle *h);
void nnt_v1_close(nnt_handle *h);
int nnt_v1_get(nnt_handle *h, uint64_t whence, nnt_multitype *v);
int nnt_v1_get_range(nnt_handle *h, uint64_t whence, int cnt, nnt_multitype *v);
int nnt_v1_get_raw_range(const nnt_handle_readfast *rf, uint64_t whence, int cnt, nnt_range_raw_data *data);
int nnt_v1_put(nnt_handle *h, uint64_t whence, const nnt_multitype *v);
int nnt_v1_put_range(nnt_handle *h, uint64_t whence, int icnt, const nnt_multitype *v);
int nnt_v1_rewind_epoch(nnt_handle *h, uint64_t whence, int fd);
int nnt_v1_merge(nnt_handle *dst, nnt_handle *src, const char **error);
void nnt_v1_init_readfast(nnt_handle_readfast *rf, nnt_handle *h);
void nnt_v1_uninit_readfast(nnt_handle_readfast *rf);
int nnt_v1_get_readfast(const nnt_handle_readfast *rf, uint64_t whence, nnt_multitype *v);
int nnt_v1_get_readfast_apocalypse(const nnt_handle_readfast *rf, uint64_t *w);
int nnt_v1_delete_range(nnt_handle *h, nnt_handle *h2, uint64_t end);
int nnt_v1_get_apocalypse(nnt_handle *h, uint64_t *w);
int nnt_v1_get_create_time(nnt_handle *h, uint64_t *w);

MIRVEL_END_DECLS

#endif
