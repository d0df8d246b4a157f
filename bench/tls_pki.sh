# bench/tls_pki.sh: the throw-away certificates of the TLS benchmarks.
# Sourced after lib.sh; defines:
#   tls_pki DIR  a CA and a P-256 server certificate for 127.0.0.1 and
#                localhost in DIR (ca.pem, server.pem, server.key), and
#                the key database holding the CA as trust anchor
#                (keydb.p12) with its stash file (keydb.sth), protected by
#                a random password that only the stash file keeps.
#                Needs BUILD_DIR/bin/zsl-stash.
tls_pki() {
  local dir=$1 f
  mkdir -p "$dir"
  chmod 700 "$dir"
  (
    umask 077
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/O=Corvid Bench/CN=Corvid Bench CA" -keyout ca.key -out ca.pem \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/O=Corvid Bench/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem 2>/dev/null
    openssl rand -hex 16 >keydb.pw
    openssl pkcs12 -export -nokeys -in ca.pem -out keydb.p12 -passout file:keydb.pw
    "$BUILD_DIR/bin/zsl-stash" keydb.sth <keydb.pw >/dev/null
    rm -f keydb.pw ca.key server.csr server.ext ca.srl
  )
  for f in ca.pem server.pem server.key keydb.p12 keydb.sth; do
    [ -s "$dir/$f" ] || { echo "$BENCH_NAME: making $f failed" >&2; return 1; }
  done
}
