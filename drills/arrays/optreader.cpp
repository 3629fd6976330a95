// Reads one option from the command line and shows that the argument vector is an array of
// pointers to strings.
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  printf("Command line argumnets\n");
  if (argc < 2) {
    printf("Usage: optreader -a <text> | -b | -c \n");
    return -1;
  }

  if (strcmp(argv[1], "-a") == 0) {
    // With "-a" as the last argument, argv[2] is the null entry that ends the vector: show no text.
    printf("You entered option -a and the text is: %s\n", argv[2] != NULL ? argv[2] : "");
  } else if (strcmp(argv[1], "-b") == 0) {
    printf("You entered option -b\n");
  } else if (strcmp(argv[1], "-c") == 0) {
    printf("You entered option -c\n");
  } else {
    printf("No option selected\n");
    printf("Usage: optreader -a <text> | -b | -c \n");
    return -1;
  }

  for (int i = 0; i < 2; i++) {
    printf("Pointer Location %p\n", (void*)&argv[i]);
    printf("Address %p\n", (void*)argv[i]);
    printf("Contents: %s\n", argv[i]);
  }
  if (argc == 3) {
    printf("Pointer Location %p\n", (void*)&argv[2]);
    printf("Address %p\n", (void*)argv[2]);
    printf("Contents: %s\n", argv[2]);
  }
  return 0;
}
