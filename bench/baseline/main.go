// A minimal net/http server answering GET /health with the headers and the
// body shape of vask-server's health reply: the baseline of
// bench/http_vs_baseline.sh. It writes no log.
package main

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
	"time"
)

func main() {
	mux := http.NewServeMux()
	mux.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		var id [16]byte
		_, _ = rand.Read(id[:])
		h := w.Header()
		h.Set("X-Request-ID", "req_"+hex.EncodeToString(id[:]))
		h.Set("X-Content-Type-Options", "nosniff")
		h.Set("X-Frame-Options", "DENY")
		h.Set("Referrer-Policy", "no-referrer")
		h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()")
		h.Set("Cross-Origin-Opener-Policy", "same-origin")
		h.Set("Cross-Origin-Resource-Policy", "same-origin")
		h.Set("Content-Security-Policy", "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'")
		h.Set("X-Robots-Tag", "noindex, nofollow")
		h.Set("Content-Type", "application/json; charset=utf-8")
		body, _ := json.Marshal(map[string]any{
			"ok": true, "service": "vask-relay", "version": "0.33.1", "store": "memory",
			"time": time.Now().UTC().Format(time.RFC3339Nano),
		})
		w.WriteHeader(200)
		_, _ = w.Write(append(body, '\n'))
	})
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().String())
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 5 * time.Second, ReadTimeout: 30 * time.Second,
		WriteTimeout: 30 * time.Second, IdleTimeout: 120 * time.Second, MaxHeaderBytes: 1 << 20}
	_ = srv.Serve(ln)
}
