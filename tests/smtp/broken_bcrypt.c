/* broken_bcrypt.c - a cryptography module that loads but offers none of the
 * functions the library binds, put first on the module search path of the
 * tests of logins without cryptography. */
int BrokenCryptographyModule(void)
{
    return 0;
}
