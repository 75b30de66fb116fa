/* The floor for start-up time: a static program that does nothing. */
int main(void) { return 0; }
