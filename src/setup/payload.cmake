# Writes the setup program's payload manifest for a package: cmake -DPACKAGE=... -DTEMPLATE=...
# -DOUTPUT=... -DTEST=true|false -P payload.cmake
file(SHA256 ${PACKAGE} SHA256)
file(SIZE ${PACKAGE} BYTES)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
