/* JSON values: a thin layer over a reference-counted JSON library.
 *
 * Every object carries a reference count. Constructors and parsers return a
 * new reference the caller releases with kest_json_object_put. Adding a value
 * to an object or array passes the caller's reference to the container.
 * Getters of members and elements return borrowed pointers that live as long
 * as the container (take kest_json_object_get to keep them longer). Strings
 * returned by get_string and to_json_string belong to the object.
 * NULL stands for the JSON null value wherever an object is expected, and
 * every function accepts NULL. An object may be read from several threads;
 * changing it or its count needs one owner at a time. */
#ifndef KEST_JSON_H
#define KEST_JSON_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef struct json_object kest_json_object;

typedef enum kest_json_type {
  KEST_JSON_TYPE_NULL = 0,
  KEST_JSON_TYPE_BOOLEAN,
  KEST_JSON_TYPE_DOUBLE,
  KEST_JSON_TYPE_INT,
  KEST_JSON_TYPE_OBJECT,
  KEST_JSON_TYPE_ARRAY,
  KEST_JSON_TYPE_STRING
} kest_json_type;

kest_json_object *kest_json_object_new_object(void);
kest_json_object *kest_json_object_new_array(void);
kest_json_object *kest_json_object_new_int(int64_t v);
kest_json_object *kest_json_object_new_int64(int64_t v);
kest_json_object *kest_json_object_new_uint64(uint64_t v);
kest_json_object *kest_json_object_new_double(double v);
kest_json_object *kest_json_object_new_boolean(kest_boolean v);
/* A copy of the NUL-terminated text (NULL gives NULL). */
kest_json_object *kest_json_object_new_string(const char *s);
/* A copy of len bytes, which may include NUL bytes. */
kest_json_object *kest_json_object_new_string_len(const char *s, int len);

/* Sets obj[key] = val, taking over the caller's reference to val and
 * releasing a value the key had. 0 on success, -1 if obj is not an object
 * (val is then released). */
int kest_json_object_object_add(kest_json_object *obj, const char *key, kest_json_object *val);
/* Borrowed member, NULL if absent (or if the member is JSON null). */
kest_json_object *kest_json_object_object_get(kest_json_object *obj, const char *key);
/* Whether obj is an object with the member key, whatever its value (JSON
 * null included). */
kest_boolean kest_json_object_object_has(kest_json_object *obj, const char *key);
/* Removes a member, releasing its value. */
void kest_json_object_object_del(kest_json_object *obj, const char *key);
/* Appends val, taking the caller's reference. 0 on success, -1 if arr is not
 * an array (val is then released). */
int kest_json_object_array_add(kest_json_object *arr, kest_json_object *val);
/* Element count; 0 for anything that is not an array. */
size_t kest_json_object_array_length(kest_json_object *arr);
/* Borrowed element, NULL when out of range. */
kest_json_object *kest_json_object_array_get_idx(kest_json_object *arr, size_t idx);

kest_json_type kest_json_object_get_type(kest_json_object *o);
kest_boolean kest_json_object_is_type(kest_json_object *o, kest_json_type t);

/* Conversions follow the library: numbers convert between int and double,
 * strings are parsed as numbers, anything else gives 0 / false / NULL.
 * Integers out of range saturate. */
int64_t kest_json_object_get_int64(kest_json_object *o);
uint64_t kest_json_object_get_uint64(kest_json_object *o);
int kest_json_object_get_int(kest_json_object *o);
double kest_json_object_get_double(kest_json_object *o);
kest_boolean kest_json_object_get_boolean(kest_json_object *o);
/* The string of a string object (NUL-terminated; may contain NUL bytes, see
 * get_string_len); for other types their JSON text. NULL for NULL. */
const char *kest_json_object_get_string(kest_json_object *o);
int kest_json_object_get_string_len(kest_json_object *o);

/* Adds a reference and returns o. */
kest_json_object *kest_json_object_get(kest_json_object *o);
/* Drops a reference; returns 1 if the object was freed, else 0. */
int kest_json_object_put(kest_json_object *o);
/* Compact JSON text, owned by o and valid until o changes or is freed.
 * "null" for NULL. */
const char *kest_json_object_to_json_string(kest_json_object *o);

/* Parses a whole NUL-terminated JSON text; NULL on error (or for "null").
 * Trailing non-space characters are an error. */
kest_json_object *kest_json_tokener_parse(const char *text);
/* Parses len bytes. On error returns NULL and, if err is not NULL, stores a
 * heap message the caller frees. */
kest_json_object *kest_json_tokener_parse_len(const char *text, size_t len, char **err);
/* Reads the descriptor from its current position to end of file and parses
 * it; NULL on read or parse error. The descriptor stays open. */
kest_json_object *kest_json_object_from_fd(int fd);

KEST_END_DECLS

#endif
