// Loads afl++'s GCC instrumentation pass into a GCC whose configure string differs from the one
// the pass was built against only in the package version and the build's staging directory, as
// after a distribution's security rebuild of the same GCC release. The pass refuses to load then,
// though the compiler it plugs into is the same release. Every other part of the version check
// still has to match, so a pass built for another GCC is still refused with the pass's own message.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef AFL_GCC_PASS
#error "AFL_GCC_PASS must name the afl++ GCC pass to load"
#endif

// The version record GCC hands to a plugin's entry point.
struct plugin_gcc_version {
  const char* basever;
  const char* datestamp;
  const char* devphase;
  const char* revision;
  const char* configuration_arguments;
};

int plugin_is_GPL_compatible;

// Takes out of a configure string what a rebuild of the same release changes: the package
// version and the staging directory of the offload compilers.
static void drop_option(char* args, const char* option, int keep_name) {
  char* at = strstr(args, option);
  if (at == NULL) return;
  char* from = keep_name ? at + strlen(option) : at;
  const char* end = at + strlen(option);
  if (*end == '\'') {
    const char* close = strchr(end + 1, '\'');
    end = close != NULL ? close + 1 : end + strlen(end);
  } else {
    end += strcspn(end, " ");
  }
  memmove(from, end, strlen(end) + 1);
}

static int same_release(const char* a, const char* b) {
  char* x = strdup(a);
  char* y = strdup(b);
  int same = 0;
  if (x != NULL && y != NULL) {
    drop_option(x, "--with-pkgversion=", 0);
    drop_option(y, "--with-pkgversion=", 0);
    drop_option(x, "--enable-offload-targets=", 1);
    drop_option(y, "--enable-offload-targets=", 1);
    same = strcmp(x, y) == 0;
  }
  free(x);
  free(y);
  return same;
}

// The configure string the pass was built against, found among the strings of its file: the one
// that matches this compiler's but for what a rebuild changes. NULL when there is none.
static char* pass_configuration(const char* mine) {
  FILE* f = fopen(AFL_GCC_PASS, "rb");
  if (f == NULL) return NULL;
  char* found = NULL;
  size_t cap = strlen(mine) + 256, len = 0;
  char* s = malloc(cap + 1);
  int c;
  while (s != NULL && found == NULL && (c = fgetc(f)) != EOF) {
    if (c != 0 && len < cap) {
      s[len++] = (char)c;
      continue;
    }
    if (c == 0 && len > 0) {
      s[len] = 0;
      if (strcmp(s, mine) != 0 && same_release(s, mine)) found = strdup(s);
    }
    len = 0;
  }
  free(s);
  fclose(f);
  return found;
}

int plugin_init(void* info, struct plugin_gcc_version* version) {
  void* pass = dlopen(AFL_GCC_PASS, RTLD_NOW | RTLD_GLOBAL);
  if (pass == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", AFL_GCC_PASS, dlerror());
    return 1;
  }
  int (*init)(void*, struct plugin_gcc_version*) = (int (*)(void*, struct plugin_gcc_version*))dlsym(pass, "plugin_init");
  if (init == NULL) {
    fprintf(stderr, "%s has no plugin_init\n", AFL_GCC_PASS);
    return 1;
  }
  struct plugin_gcc_version v = *version;
  char* theirs = pass_configuration(version->configuration_arguments);
  if (theirs != NULL) v.configuration_arguments = theirs;  // kept: the pass may hold on to it
  return init(info, &v);
}
