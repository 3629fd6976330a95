// Takes room for 1000 contact cards from the heap in one zero-filled block, fills the first three
// through a moving record pointer and prints the first and the third.
#include <cstdio>
#include <cstdlib>

#include "bounded.h"
#include "console.h"

struct contactCard {
  char name[20];
  char street[30];
  char cityStateZip[50];
  char phone[16];
  char email[30];
};

void fillCard(contactCard* card, const char* name, const char* street, const char* cityStateZip, const char* phone,
              const char* email) {
  strcpy_s(card->name, sizeof card->name, name);
  strcpy_s(card->street, sizeof card->street, street);
  strcpy_s(card->cityStateZip, sizeof card->cityStateZip, cityStateZip);
  strcpy_s(card->phone, sizeof card->phone, phone);
  strcpy_s(card->email, sizeof card->email, email);
}

void printCard(const contactCard* card) {
  printf("%s\n", card->name);
  printf("%s\n", card->street);
  printf("%s\n", card->cityStateZip);
  printf("%s\n", card->phone);
  printf("%s\n", card->email);
}

int main() {
  // cards keeps the start of the block for the release; card is only a cursor.
  contactCard* cards = static_cast<contactCard*>(calloc(1000, sizeof(contactCard)));
  contactCard* card = cards;
  if (cards == nullptr) {
    printf("Failed to allocate memory");
    exit(1);
  }

  fillCard(card, "Nora", "1 Smith St.", "Small Town, CT, 02030", "555-555-5555", "nora@example.com");
  ++card;
  fillCard(card, "Oskar", "6 Main St.", "Ghost, CA, 92134", "888-555-5555", "oskar@example.org");
  ++card;
  fillCard(card, "Mira", "1234 Cedar St.", "Big Bend, MT, 59030", "777-777-5555", "mira.b@example.com");

  card = cards;
  printCard(card);
  printf("\n");
  ++card;
  ++card;
  printCard(card);

  free(cards);
  keep_console_open();
}
