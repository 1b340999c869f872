/* Adds a certificate to the machine's ROOT system store, as an
 * administrator's certificate import does: for the platform test's gateway
 * signed by a CA that only the Windows store knows. The test removes it again
 * with `reg delete` of its registry key (named by its SHA-1 thumbprint):
 * wine's CertDeleteCertificateFromStore leaves a system store's entry there.
 *
 *   win_root_store.exe add FILE.der
 *
 * Exits 0 when the certificate is in the store. */
// clang-format off
#include <windows.h>  // first: wincrypt.h needs its types
#include <wincrypt.h>
// clang-format on
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static BYTE* read_file(const char* name, DWORD* size) {
  FILE* f = fopen(name, "rb");
  if (!f) return NULL;
  BYTE* data = malloc(65536);
  size_t n = data ? fread(data, 1, 65536, f) : 0;
  fclose(f);
  if (n == 0 || n == 65536) {
    free(data);
    return NULL;
  }
  *size = (DWORD)n;
  return data;
}

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "add") != 0) {
    fprintf(stderr, "usage: win_root_store add FILE.der\n");
    return 2;
  }
  DWORD size = 0;
  BYTE* der = read_file(argv[2], &size);
  if (!der) {
    fprintf(stderr, "win_root_store: cannot read %s\n", argv[2]);
    return 1;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    fprintf(stderr, "win_root_store: cannot open the ROOT store (error %lu)\n", GetLastError());
    free(der);
    return 1;
  }
  int rc = 0;
  if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size,
                                        CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
    fprintf(stderr, "win_root_store: add failed (error %lu)\n", GetLastError());
    rc = 1;
  }
  CertCloseStore(store, 0);
  free(der);
  return rc;
}
