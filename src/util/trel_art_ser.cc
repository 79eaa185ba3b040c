// The file image of radix trees: 8-byte header, 8-byte aligned records each
// written with one positioned gather-write, trees in post-order, and the
// read-only private mapping that trees are searched in place from.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/trel_art_internal.hh"

using namespace mirvel::art;

// The starting header: create_image copies it and sets the version. Flags stay 0 until finalize,
// so an unfinished image is refused by open_image.
const trel_art_ser_hdr TREL_ART_SER_HDR = {{'A', 'R', 'T', '\0'}, 0, 0};

namespace {

// Source of the padding bytes; a pad is at most WRITEALIGN - 1 long.
const unsigned char k_zeros[WRITEALIGN] = {};

// Appends one record, zero-padded to WRITEALIGN, and returns the offset where it starts, or 0 on
// failure. Zero can mean failure because the header occupies offset 0. With 8-byte alignment, a
// 13-byte record gets 3 bytes of padding and moves the offset on by 16; a 16-byte record gets
// none.
uintptr_t write_to_pic(file_serializer_t *ser, const void *b, size_t l) {
  size_t pad = (WRITEALIGN - l % WRITEALIGN) % WRITEALIGN;
  iovec iov[2] = {{const_cast<void *>(b), l}, {const_cast<unsigned char *>(k_zeros), pad}};
  ssize_t w;
  do {
    w = pwritev(ser->fd, iov, pad ? 2 : 1, static_cast<off_t>(ser->offset));
  } while (w < 0 && errno == EINTR);
  // A short write counts as failure and leaves ser->offset where it was, so the next record would
  // start at the same place.
  if (w < 0 || static_cast<size_t>(w) != l + pad) return 0;
  uintptr_t at = ser->offset;
  ser->offset += l + pad;
  return at;
}

// Copies a tree into the image recursively, turning the pins of the source into file offsets.
struct tree_writer {
  file_serializer_t *ser;
  const trel_art_tree *src;  // pins followed with its own base
  reader r;
  trel_art_tree dt;  // the tree handed to serialize
  const trel_art_tree_interposition_t *ops;

  // Writes the value record, then the key record. The offset in the slot is that of the value plus
  // 1: records are aligned, so the low bit is free to mark a leaf.
  bool leaf(const trel_art_leaf *l, trel_art_pin *slot) {
    void *v = l->value;
    // The callback may write its own records through write_to_pic. Its non-negative result, not
    // the in-memory pointer, is then stored as the value; a negative result stops the whole write.
    if (ops && ops->serialize) {
      ssize_t s = ops->serialize(dt.ops_closure, &dt, l->value, write_to_pic, ser);
      if (s < 0) return false;
      v = reinterpret_cast<void *>(static_cast<uintptr_t>(s));
    }
    uintptr_t at = write_to_pic(ser, &v, sizeof v);
    if (!at) return false;
    // key_len and the key follow the value directly: one contiguous record.
    if (!write_to_pic(ser, &l->key_len, sizeof(uint32_t) + l->key_len)) return false;
    *slot = at + 1;
    return true;
  }

  // Writes the subtree under p and puts its offset in *slot. Children go first because the
  // parent's image must already hold their offsets when it is written.
  bool node(trel_art_pin p, trel_art_pin *slot, unsigned level) {
    if (!p) {
      *slot = 0;
      return true;
    }
    if (is_leaf(p)) {
      const trel_art_leaf *l = r.leaf(p);
      if (!l) return errno = EINVAL, false;
      return leaf(l, slot);
    }
    // For a checked reader the depth is limited, so a damaged image whose pins form a loop ends
    // with EINVAL instead of endless recursion.
    const trel_art_node *n = r.checked && level > k_max_image_levels ? nullptr : r.node(p);
    if (!n) return errno = EINVAL, false;
    size_t size = node_size(n->type);
    if (!size) bad_type();
    // Large enough for the biggest node type; only the first size bytes are used and written.
    alignas(8) unsigned char img[sizeof(trel_art_node256)];
    // Zeroing makes unused child slots read as empty and keeps stack bytes out of the file.
    std::memset(img, 0, size);
    auto *h = reinterpret_cast<trel_art_node *>(img);
    h->partial_len = n->partial_len;
    h->num_children = n->num_children;
    h->type = n->type;
    // partial_len may be longer than the stored prefix, so the full length is kept above but only
    // the bytes that exist are copied.
    std::memcpy(h->partial, n->partial, std::min<uint32_t>(n->partial_len, TREL_ART_MAX_PREFIX_LEN));
    bool ok = true;
    switch (n->type) {
      case NODE4:
      case NODE16: {
        bool four = n->type == NODE4;
        unsigned cap = four ? 4 : 16;
        const size_t keys_at = offsetof(trel_art_node4, keys);
        std::memcpy(img + keys_at, reinterpret_cast<const unsigned char *>(n) + keys_at, cap);
        const trel_art_pin *ch = four ? reinterpret_cast<const trel_art_node4 *>(n)->children
                                      : reinterpret_cast<const trel_art_node16 *>(n)->children;
        trel_art_pin *out = four ? reinterpret_cast<trel_art_node4 *>(img)->children
                                 : reinterpret_cast<trel_art_node16 *>(img)->children;
        // The cap keeps a wrong child count from reading past the arrays.
        unsigned num = std::min<unsigned>(n->num_children, cap);
        for (unsigned i = 0; ok && i < num; i++) ok = node(ch[i], &out[i], level + 1);
        break;
      }
      case NODE48: {
        auto *s = reinterpret_cast<const trel_art_node48 *>(n);
        auto *d = reinterpret_cast<trel_art_node48 *>(img);
        std::memcpy(d->keys, s->keys, sizeof s->keys);
        for (unsigned b = 0; ok && b < 256; b++) {
          // keys maps a byte to a child position plus 1, with 0 for no child: keys[65] == 3 means
          // children[2]. The position is kept, so the copied keys stay right.
          unsigned k = s->keys[b];
          if (!k) continue;
          if (k > 48) return errno = EINVAL, false;
          ok = node(s->children[k - 1], &d->children[k - 1], level + 1);
        }
        break;
      }
      case NODE256: {
        auto *s = reinterpret_cast<const trel_art_node256 *>(n);
        auto *d = reinterpret_cast<trel_art_node256 *>(img);
        for (unsigned b = 0; ok && b < 256; b++)
          if (s->children[b]) ok = node(s->children[b], &d->children[b], level + 1);
        break;
      }
    }
    if (!ok) return false;
    // ser->offset is read only now, after the children have moved it on.
    uintptr_t at = write_to_pic(ser, img, size);
    if (!at) return false;
    *slot = at;
    return true;
  }
};

// Saves errno across close, so the caller sees the error that led here.
int close_keep_errno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

// The meaning of offset depends on mapped: the next write position for a new image, the mapping's
// length for an opened one.
file_serializer_t *make(int fd, size_t offset, uintptr_t base, bool mapped) {
  auto *s = static_cast<file_serializer_t *>(std::malloc(sizeof(file_serializer_t)));
  if (!s) return nullptr;
  *s = {fd, offset, base, mapped};
  return s;
}

file_serializer_t *create_image(const char *filename, uint16_t version) {
  // O_EXCL makes creation fail when the file exists, so an image is not overwritten.
  int fd = open(filename, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  trel_art_ser_hdr h = TREL_ART_SER_HDR;
  h.version = version;
  ssize_t w;
  do {
    w = pwrite(fd, &h, sizeof h, 0);
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(sizeof h)) {
    // A short write sets no errno, so one is supplied.
    if (w >= 0) errno = EIO;
    close_keep_errno(fd);
    return nullptr;
  }
  file_serializer_t *s = make(fd, ART_DEFAULT_OFFSET, 0, false);
  if (!s) close_keep_errno(fd);
  return s;
}

file_serializer_t *open_image(const char *filename, uint16_t version) {
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  trel_art_ser_hdr h;
  ssize_t r;
  do {
    r = pread(fd, &h, sizeof h, 0);
  } while (r < 0 && errno == EINTR);
  if (r != static_cast<ssize_t>(sizeof h)) {
    if (r >= 0) errno = EINVAL;
    close_keep_errno(fd);
    return nullptr;
  }
  // Wrong magic, another version or a missing complete flag are all refused before anything is
  // mapped.
  if (std::memcmp(h.hdr_ver, TREL_ART_SER_HDR.hdr_ver, sizeof h.hdr_ver) != 0 || h.version != version ||
      !(h.flags & TREL_ART_SER_COMPLETE)) {
    errno = EINVAL;
    close_keep_errno(fd);
    return nullptr;
  }
  struct stat st;
  int rc;
  do {
    rc = fstat(fd, &st);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return close_keep_errno(fd), nullptr;
  size_t len = static_cast<size_t>(st.st_size);
  void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) return close_keep_errno(fd), nullptr;
  file_serializer_t *s = make(fd, len, reinterpret_cast<uintptr_t>(m), true);
  if (!s) {
    munmap(m, len);
    close_keep_errno(fd);
  }
  return s;
}

}  // namespace

file_serializer_t *trel_art_serializer_new(const char *filename, uint16_t version, bool create) {
  // Cleared so that an errno left from earlier calls is not taken for a failure here.
  errno = 0;
  if (!filename) {
    errno = EINVAL;
    return nullptr;
  }
  return create ? create_image(filename, version) : open_image(filename, version);
}

uintptr_t trel_art_serializer_write_custom(file_serializer_t *ser, const void *b, size_t l) {
  if (!ser || ser->mapped || ser->fd < 0) return 0;
  return write_to_pic(ser, b, l);
}

// Stores the root's offset in *offset on success only. An empty tree writes nothing and gives 0; a
// tree of a single leaf gives an odd offset, the leaf mark included.
bool trel_art_serializer_write_tree(file_serializer_t *ser, const trel_art_tree *t,
                                    const trel_art_tree_interposition_t *ops, void *closure, size_t *offset) {
  if (!ser || ser->mapped || ser->fd < 0) return false;
  tree_writer w{ser, t, reader(t), {}, ops};
  trel_art_tree_init(&w.dt);
  trel_art_tree_interpose(&w.dt, nullptr, ops ? ops : &trel_art_tree_default_interposition, closure);
  if (!w.node(t->root, &w.dt.root, 0)) return false;
  *offset = w.dt.root;
  return true;
}

bool trel_art_serializer_finalize(file_serializer_t *ser, uint16_t flags) {
  if (!ser || ser->mapped || ser->fd < 0) return false;
  // The records must reach the disk before the flags do; otherwise a crash could leave an image
  // marked complete with records missing.
  if (fsync(ser->fd) != 0) return false;
  ssize_t w;
  do {
    w = pwrite(ser->fd, &flags, sizeof flags, TREL_ART_SER_FLAGS_OFFSET);
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(sizeof flags)) return false;
  (void)fsync(ser->fd);
  return true;
}

void trel_art_serializer_destroy(file_serializer_t *ser) {
  if (!ser) return;
  // For a mapped image, offset is the length that was given to mmap.
  if (ser->mapped) munmap(reinterpret_cast<void *>(ser->base), ser->offset);
  if (ser->fd >= 0) close(ser->fd);
  std::free(ser);
}

bool trel_art_serializer_tree_at_offset(file_serializer_t *ser, trel_art_tree *dt, size_t offset,
                                        const trel_art_tree_interposition_t *ops, void *closure) {
  // Without a table the tree still must refuse changes (the mapping is
  // read-only), and destroying it must not hand mapped records to free().
  static const trel_art_tree_interposition_t read_only = {
      nullptr,
      nullptr,
      nullptr,
      [](void *, const trel_art_tree *, size_t) -> void * { return nullptr; },
      [](void *, const trel_art_tree *, void *) {},
      nullptr,
      nullptr,
      true};
  trel_art_tree_init(dt);
  trel_art_tree_interpose(dt, ser, ops ? ops : &read_only, closure);
  // For a mapped image this bounds the root by the file length. Offset 0, as written for an empty
  // tree, is accepted and gives a null root.
  if (!ser || offset >= ser->offset) return false;
  dt->root = offset;
  return true;
}

const void *trel_art_serializer_offset_to_address(file_serializer_t *ser, uintptr_t offset) {
  if (!ser || !ser->mapped) return nullptr;
  uintptr_t a;
  // A sum that wraps around the address space yields null.
  if (__builtin_add_overflow(ser->base, offset, &a)) return nullptr;
  return reinterpret_cast<const void *>(a);
}
