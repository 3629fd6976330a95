// A three-item console menu, shown again after every choice until the user leaves.
#include <cstdio>

#include "bounded.h"
#include "console.h"

int main() {
  char name[20];
  char address[50];
  bool exitFlag = false;

  // An over-long name or address is refused by the bounded read: the echo shows an empty text
  // and the rest of the line is never taken as the next choice.
  survive_bound_violations();
  do {
    printf("Enter the number to select the menu item\n");
    printf("1. Enter a name\n");
    printf("2. Enter and address\n");
    printf("3. Exit application\n");

    const int typed = getchar();
    getchar();  // the line end after the digit
    const char choice = (char)typed;

    if (typed == EOF) {
      exitFlag = true;  // nobody is left to choose: leave as if item 3 had been chosen
    } else if (choice == '1') {
      printf("Enter a name:\n");
      gets_s(name, sizeof name);
      printf("The name you entered is %s\n", name);
    } else if (choice == '2') {
      printf("Enter an address:\n");
      gets_s(address, sizeof address);
      printf("The address you entered is: %s\n", address);
    } else if (choice == '3') {
      exitFlag = true;
    }
    printf("\n");
  } while (!exitFlag);

  printf("Exiting program\n");
  return 0;
}
