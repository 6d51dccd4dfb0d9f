// An HTTP/3 gRPC peer on quic-go for the tests: serves one path over HTTP/3 with a given
// certificate and key on 127.0.0.1, records what each call brings while its request stream is
// open, and answers with configured messages.
//
// Usage: h3_grpc_server FOLDER
// FOLDER holds cert.pem and key.pem, and optionally:
//   responses  one hexadecimal message payload a line, sent after the first request message
//   mode       "answer" (default), "silent" (never answer the request), "refuse" (trailers-only
//              answer with grpc-status 7), "accept" (answer the first request message, a
//              korvex.v1 ClientFrame with an exact session reply, with an accepting CommandAck
//              for its client mutation id, then the configured responses), "late-accept" (as
//              "accept", but the response head only after a pause drawn evenly from the range in
//              head_delay_us: "MIN MAX" microseconds)
//   listen     the UDP port to listen on (default: one the system picks)
//   authorization  the only "authorization" header value accepted; a call without it gets a
//              trailers-only answer with grpc-status 16 (as the control plane refuses a call
//              without its pairing token)
// It writes FOLDER/port once listening and appends to FOLDER/record.log, one line each:
//   sni NAME | alpn PROTOS | header NAME: VALUE | message HEX | end REASON
package main

import (
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go/http3"
)

var (
	folder   string
	recordMu sync.Mutex
)

func record(format string, args ...interface{}) {
	recordMu.Lock()
	defer recordMu.Unlock()
	f, err := os.OpenFile(filepath.Join(folder, "record.log"), os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o600)
	if err != nil {
		fmt.Fprintln(os.Stderr, "record:", err)
		return
	}
	defer f.Close()
	fmt.Fprintf(f, format+"\n", args...)
}

func readOptional(name string) string {
	data, err := os.ReadFile(filepath.Join(folder, name))
	if err != nil {
		return ""
	}
	return strings.TrimSpace(string(data))
}

func responses() [][]byte {
	var messages [][]byte
	for _, line := range strings.Split(readOptional("responses"), "\n") {
		line = strings.TrimSpace(line)
		if line == "" {
			continue
		}
		if line == "-" { // an empty message
			messages = append(messages, nil)
			continue
		}
		payload, err := hex.DecodeString(line)
		if err != nil {
			fmt.Fprintln(os.Stderr, "responses:", err)
			os.Exit(2)
		}
		messages = append(messages, payload)
	}
	return messages
}

func frame(payload []byte) []byte {
	out := make([]byte, 5+len(payload))
	binary.BigEndian.PutUint32(out[1:5], uint32(len(payload)))
	copy(out[5:], payload)
	return out
}

func handle(w http.ResponseWriter, r *http.Request) {
	record("request %s %s", r.Method, r.URL.Path)
	record("header :authority: %s", r.Host)
	names := make([]string, 0, len(r.Header))
	for name := range r.Header {
		names = append(names, name)
	}
	sort.Strings(names)
	for _, name := range names {
		for _, value := range r.Header[name] {
			record("header %s: %s", strings.ToLower(name), value)
		}
	}
	mode := readOptional("mode")
	flusher := w.(http.Flusher)
	if wanted := readOptional("authorization"); wanted != "" && r.Header.Get("authorization") != wanted {
		w.Header().Set("content-type", "application/grpc")
		w.Header().Set("grpc-status", "16")
		w.Header().Set("grpc-message", "pairing token missing or wrong")
		w.WriteHeader(200)
		flusher.Flush()
		record("end unauthenticated")
		return
	}
	switch mode {
	case "refuse":
		w.Header().Set("content-type", "application/grpc")
		w.Header().Set("grpc-status", "7")
		w.Header().Set("grpc-message", "refused by peer")
		w.WriteHeader(200)
		flusher.Flush()
		record("end refused")
		return
	case "silent":
	case "late-accept":
		time.Sleep(headDelay())
		w.Header().Set("content-type", "application/grpc")
		w.WriteHeader(200)
		flusher.Flush()
	default:
		w.Header().Set("content-type", "application/grpc")
		w.WriteHeader(200)
		flusher.Flush()
	}
	answered := false
	head := make([]byte, 5)
	for {
		if _, err := io.ReadFull(r.Body, head); err != nil {
			record("end %s", reason(err))
			return
		}
		payload := make([]byte, binary.BigEndian.Uint32(head[1:5]))
		if _, err := io.ReadFull(r.Body, payload); err != nil {
			record("end %s", reason(err))
			return
		}
		record("message %s", hex.EncodeToString(payload))
		if mode != "silent" && !answered {
			answered = true
			messages := responses()
			if mode == "accept" || mode == "late-accept" {
				messages = append([][]byte{acceptingAck(payload)}, messages...)
			}
			for _, message := range messages {
				if _, err := w.Write(frame(message)); err != nil {
					record("end write %v", err)
					return
				}
				flusher.Flush()
			}
		}
	}
}

// A pause drawn from the range in head_delay_us ("MIN MAX" microseconds); none without it.
func headDelay() time.Duration {
	fields := strings.Fields(readOptional("head_delay_us"))
	if len(fields) != 2 {
		return 0
	}
	low, errLow := strconv.Atoi(fields[0])
	high, errHigh := strconv.Atoi(fields[1])
	if errLow != nil || errHigh != nil || high < low {
		return 0
	}
	return time.Duration(low+rand.Intn(high-low+1)) * time.Microsecond
}

// The few protobuf wire rules the accepting answer needs: varints and length-delimited fields.
func varint(data []byte) (uint64, int) {
	var value uint64
	for i := 0; i < len(data) && i < 10; i++ {
		value |= uint64(data[i]&0x7f) << (7 * i)
		if data[i] < 0x80 {
			return value, i + 1
		}
	}
	return 0, -1
}

// The bytes of the first length-delimited field `number` of a message, or nil.
func field(message []byte, number uint64) []byte {
	for len(message) > 0 {
		key, n := varint(message)
		if n < 0 {
			return nil
		}
		message = message[n:]
		switch key & 7 {
		case 0:
			_, m := varint(message)
			if m < 0 {
				return nil
			}
			message = message[m:]
		case 2:
			size, m := varint(message)
			if m < 0 || uint64(len(message)-m) < size {
				return nil
			}
			if key>>3 == number {
				return message[m : m+int(size)]
			}
			message = message[m+int(size):]
		default:
			return nil
		}
	}
	return nil
}

func appendVarint(out []byte, value uint64) []byte {
	for value >= 0x80 {
		out = append(out, byte(value)|0x80)
		value >>= 7
	}
	return append(out, byte(value))
}

// ServerFrame{command_ack: CommandAck{accepted: true, client_mutation_id}} for the client
// mutation id of ClientFrame.client_command.exact_session_reply.
func acceptingAck(clientFrame []byte) []byte {
	id := field(field(field(clientFrame, 1), 3), 5)
	ack := []byte{0x08, 0x01, 0x12}
	ack = appendVarint(ack, uint64(len(id)))
	ack = append(ack, id...)
	frame := []byte{0x0a}
	frame = appendVarint(frame, uint64(len(ack)))
	return append(frame, ack...)
}

func reason(err error) string {
	if err == io.EOF || err == io.ErrUnexpectedEOF {
		return "fin"
	}
	return "reset " + err.Error()
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: h3_grpc_server FOLDER")
		os.Exit(2)
	}
	folder = os.Args[1]
	certificate, err := tls.LoadX509KeyPair(filepath.Join(folder, "cert.pem"), filepath.Join(folder, "key.pem"))
	if err != nil {
		fmt.Fprintln(os.Stderr, "certificate:", err)
		os.Exit(1)
	}
	// http3's own configuration picks the ALPN per QUIC version; wrap it to see the hello.
	inner := http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{certificate}})
	tlsConfig := &tls.Config{GetConfigForClient: func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
		record("sni %s", hello.ServerName)
		record("alpn %s", strings.Join(hello.SupportedProtos, ","))
		return inner.GetConfigForClient(hello)
	}}
	listen := readOptional("listen")
	if listen == "" {
		listen = "0"
	}
	conn, err := net.ListenPacket("udp", "127.0.0.1:"+listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	port := conn.LocalAddr().(*net.UDPAddr).Port
	server := &http3.Server{TLSConfig: tlsConfig, Handler: http.HandlerFunc(handle)}
	temporary := filepath.Join(folder, "port.tmp")
	if err := os.WriteFile(temporary, []byte(fmt.Sprint(port)), 0o600); err != nil {
		fmt.Fprintln(os.Stderr, "port:", err)
		os.Exit(1)
	}
	if err := os.Rename(temporary, filepath.Join(folder, "port")); err != nil {
		fmt.Fprintln(os.Stderr, "port:", err)
		os.Exit(1)
	}
	if err := server.Serve(conn); err != nil {
		fmt.Fprintln(os.Stderr, "serve:", err)
		os.Exit(1)
	}
}
