// Branches on numbers, a character echoed from the keyboard, and string comparisons.
#include <cstdio>
#include <cstring>

int main() {
  int W = 0;
  if (W == 0) {
    printf("W is zero\n");
  } else {
    printf("W is not zero\n");
  }

  char character = 'a';
  putchar(character);
  printf("\n");
  const int typed = getchar();
  if (typed != EOF) {  // at the end of input there is nothing to echo
    character = (char)typed;
    putchar(character);
  }
  printf("W finished");

  int n = 4;
  int t = 7;
  double g = 8.0;
  if (n < t) {
    if ((double)t > g) {
      printf("n is less than t, and g is less then t");
    } else {
      printf("t is less than n, and g is less then t");
    }
  }

  char str[10] = "car";
  if (strcmp(str, "truck") == 0) {
    printf("I am taking the truck out today\n");
  } else if (strcmp(str, "bike") == 0) {
    printf("I am taking the bike out today\n");
  } else if (strcmp(str, "car") == 0) {
    printf("I am taking the car out today\n");
  } else {
    printf("I am staying home\n");
  }
  return 0;
}
