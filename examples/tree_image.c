/* Build a radix tree of names, write it into an image file, and search the
 * image straight from its read-only mapping. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libmirvel_init.h"
#include "util/trel_art.h"

int main(void) {
  libmirvel_init();
  char dir[] = "/tmp/mirvel-art-example-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  char path[64];
  snprintf(path, sizeof path, "%s/names.art", dir);

  /* Keys in one tree must be prefix-free: each name ends in its NUL. */
  const char *names[] = {"cpu.user", "cpu.system", "mem.free"};
  trel_art_tree t;
  trel_art_tree_init(&t);
  for (uintptr_t i = 0; i < 3; i++)
    trel_art_insert(&t, (const unsigned char *)names[i], (int)strlen(names[i]) + 1, (void *)(i + 1));

  file_serializer_t *w = trel_art_serializer_new(path, 1, true);
  size_t root = 0;
  int ok = w && trel_art_serializer_write_tree(w, &t, NULL, NULL, &root) &&
           trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE);
  trel_art_serializer_destroy(w);
  trel_art_tree_destroy(&t);
  if (!ok) return 1;

  /* The root offset is the caller's to keep (here, in a variable). */
  file_serializer_t *r = trel_art_serializer_new(path, 1, false);
  trel_art_tree_interposition_t read_only = trel_art_tree_default_interposition;
  read_only.read_only = true;
  trel_art_tree image;
  ok = r && trel_art_serializer_tree_at_offset(r, &image, root, &read_only, NULL);
  void *v = ok ? trel_art_search(&image, (const unsigned char *)"cpu.system", 11) : NULL;
  printf("cpu.system -> %lu\n", (unsigned long)(uintptr_t)v);
  trel_art_serializer_destroy(r);
  unlink(path);
  rmdir(dir);
  return (uintptr_t)v == 2 ? 0 : 1;
}
