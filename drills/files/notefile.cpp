// Writes one line to a text file, reads the file back and echoes it character by character.
#include <cstdio>

#include "bounded.h"
#include "console.h"

int main() {
  const char* noteText = "This is the test message in the file\n";
  FILE* fpw = nullptr;
  FILE* fpr = nullptr;

  fopen_s(&fpw, "c:\\testfiles\\mynote.txt", "w");
  if (fpw == nullptr) {
    // Without a new file the program still reads whatever an earlier run left there.
    printf("Failed to create file\n");
  } else {
    fputs(noteText, fpw);
    fclose(fpw);
  }

  fopen_s(&fpr, "c:\\testfiles\\mynote.txt", "r");
  if (fpr == nullptr) {
    printf("Failed to open file to read\n");
  } else {
    // An int keeps EOF apart from the byte 255.
    int c = fgetc(fpr);
    while (c != EOF) {
      printf("%c", c);
      c = fgetc(fpr);
    }
    fclose(fpr);
  }

  keep_console_open();
}
