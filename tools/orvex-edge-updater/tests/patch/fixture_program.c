/* A small program built twice, the second time with a little more code, so
   the functions after the change move and every call to them changes. */
#include <stdio.h>
#include <string.h>

static unsigned checksum(const char *text) {
  unsigned sum = 0;
  for (; *text; ++text) sum = sum * 31u + (unsigned char)*text;
  return sum;
}

#ifdef FIXTURE_NEWER
static int shout(const char *text) {
  int count = 0;
  for (; *text; ++text) count += putchar(*text >= 'a' && *text <= 'z' ? *text - 32 : *text) != EOF;
  return count;
}
#endif

static void report(const char *name, const char *text) {
  printf("%s: %zu bytes, checksum %08x\n", name, strlen(text), checksum(text));
}

static int count_words(const char *text) {
  int words = 0, inside = 0;
  for (; *text; ++text) {
    const int space = *text == ' ' || *text == '\n' || *text == '\t';
    if (!space && !inside) ++words;
    inside = !space;
  }
  return words;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    report("argument", argv[i]);
    printf("words: %d\n", count_words(argv[i]));
#ifdef FIXTURE_NEWER
    shout(argv[i]);
    putchar('\n');
#endif
  }
  return argc > 1 ? 0 : 1;
}
