/* A macOS library that links another one besides libSystem (the small
   fixture): strongly, which the runner cannot provide, or weakly
   (FIXTURE_WEAK), which may be missing. */
#ifdef FIXTURE_WEAK
extern int fixture_answer(void) __attribute__((weak_import));
int fixture_has_answer(void) { return fixture_answer != 0; }
#else
extern int fixture_answer(void);
int fixture_has_answer(void) { return fixture_answer() == 42; }
#endif
