/* broken_normaliz.c - a normalization module that loads but has no
 * NormalizeString, put first on the module search path of the tests of
 * logins without the system's normalization. */
int BrokenNormalizationModule(void)
{
    return 0;
}
