// Broken stand-ins for the SMB service library: one without
// VELKSMBCheckDbChange (VELKSMB_NO_CHECK), one whose plug-in can't be
// created (VELKSMB_NULL_ALLOC).
#define VELKSMB_API extern "C" __attribute__((visibility("default")))

VELKSMB_API void *VELKSMBDomainPluginAlloc(void) {
#ifdef VELKSMB_NULL_ALLOC
  return nullptr;
#else
  static int object;
  return &object;
#endif
}
VELKSMB_API void VELKSMBDomainPluginFree(void *) {}
VELKSMB_API int VELKSMBDomainPluginSetHash(void *, void *) { return 0; }
VELKSMB_API int VELKSMBDomainPluginDomainMemberChange(void *, int) { return 0; }
#ifndef VELKSMB_NO_CHECK
VELKSMB_API int VELKSMBCheckDbChange(void *, const char *, const char *) { return 0; }
#endif
