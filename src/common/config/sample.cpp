/*
 * Produces the text of a sample server configuration from a template built into the program. The
 * template is JSON with marks between @ signs where values known only to other code belong. Each
 * value is first turned into a quoted JSON string and then put in place of its mark without the
 * quotes, because the template already has quotes around the mark. Nothing is parsed or written to
 * disk here; the caller gets a plain string. EXTERNAL_HOST in the client addresses is not a mark
 * and stays in the result.
 */
#include <string>

#include "common/config/migrations.h"
#include "common/proto/plainjson/gojson.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::config {

namespace {

// Tabs as the file was always written; the three update values are filled
// in.
const char kSample[] = R"sample({
	"defaults": {
		"update": {
			"publicKey": "@PUBLIC_KEY@",
			"updateUrl": "@UPDATE_URL@"
		}
	},
	"ports": {
		"dovra.bus": 4222
	},
	"frontend": {
		"secureHeaders": {
			"X-XSS-Protection": "1; mode=block"
		},
		"plugin": {
			"editor.libreoffice": {
				"LIBREOFFICE_HOST": "localhost",
				"LIBREOFFICE_PORT": "9980",
				"LIBREOFFICE_SSL": true
			}
		}
	},
	"services": {
		"dovra.grpc.config": {"dsn": "default"},
		"dovra.grpc.role": {"dsn": "default"},
		"dovra.grpc.workspace": {"dsn": "default"},
		"dovra.grpc.acl": {"dsn": "default"},
		"dovra.grpc.tree": {"dsn": "default"},
		"dovra.grpc.meta": {"dsn": "default"},
		"dovra.grpc.data-key": {"dsn": "default"},
		"dovra.grpc.user-key": {"dsn": "default"},
		"dovra.grpc.changes": {"dsn": "default"},
		"dovra.grpc.user-meta": {"dsn": "default"},
		"dovra.grpc.user": {
			"dsn": "default",
			"tables": {
				"tree": "idm_user_tree",
				"nodes": "idm_user_nodes",
				"roles": "idm_user_roles",
				"attributes": "idm_user_attributes"
			}
		},
		"dovra.grpc.mailer": {
			"queue": {
				"@value": "boltdb"
			},
			"sender": {
				"@value": "smtp",
				"host": "my.smtp.server",
				"password": "",
				"port": 465,
				"user": "name"
			}
		},
		"dovra.thumbs_store": {"datasource": "default", "bucket": "thumbs"},
		"dovra.docstore-binaries": {"datasource": "default", "bucket": "binaries"},
		"dovra.versions-store": {"datasource": "default", "bucket": "versions"},
		"dovra.grpc.search": {"indexContent": false},
		"dovra.grpc.policy": {"dsn": "databaseParseTime"},
		"dovra.grpc.update": {"channel": "@CHANNEL@"},
		"dovra.grpc.tasks": {"fork": true},
		"dovra.web.oauth": {
			"connectors": [
				{
					"type": "dovra",
					"id": "dovra",
					"name": "Dovra Tulvo"
				}
			],
			"cors": {
				"public": {
					"allowedOrigins": "*"
				}
			},
			"staticClients": [
				{
					"client_id": "tulvo-frontend",
					"client_name": "TulvoFrontend Application",
					"grant_types": ["authorization_code", "refresh_token"],
					"response_types": ["code", "token", "id_token"],
					"scope": "openid email profile dovra offline",
					"revokeRefreshTokenAfterInactivity": "2h",
					"audience": ["http://EXTERNAL_HOST"],
					"redirect_uris": ["http://EXTERNAL_HOST/auth/callback"],
					"post_logout_redirect_uris": ["http://EXTERNAL_HOST/auth/logout"]
				},
				{
					"client_id": "tulvo-sync",
					"client_name": "TulvoSync Application",
					"grant_types": ["authorization_code", "refresh_token"],
					"response_types": ["code", "token", "id_token"],
					"scope": "openid email profile dovra offline",
					"redirect_uris": [
						"http://localhost:3000/servers/callback",
						"http://localhost:[3636-3666]/servers/callback"
					]
				},
				{
					"client_id": "tulvo-client",
					"client_name": "Tulvo Client CLI Tool",
					"grant_types": ["authorization_code", "refresh_token"],
					"response_types": ["code", "token", "id_token"],
					"scope": "openid email profile dovra offline",
					"redirect_uris": [
						"http://localhost:3000/servers/callback",
						"http://EXTERNAL_HOST/oauth2/oob"
					]
				},
				{
					"client_id": "tulvo-mobile",
					"client_name": "Mobile Applications",
					"grant_types": ["authorization_code", "refresh_token"],
					"response_types": ["code", "token", "id_token"],
					"scope": "openid email profile dovra offline",
					"redirect_uris": ["tulvoauth://callback"]
				}
			]
		}
	}
})sample";

// Replaces each occurrence of mark in text. jsonText must be a quoted JSON string, so at least the
// two quotes long: the first and last characters are dropped unseen. For the channel, the 8
// characters of "stable" with its quotes become the 6 inside them, which take the place of the 9
// of @CHANNEL@. A mark that does not occur leaves the text as it was.
void Fill(std::string& text, const std::string& mark, const std::string& jsonText) {
  // Filled as JSON texts without their quotes, so any value stays valid.
  std::string inner = jsonText.substr(1, jsonText.size() - 2);
  // The search goes on behind the inserted value, not at its start. A value that contains its own
  // mark is therefore not expanded again, and the loop ends. With an empty value the mark is
  // simply removed and the search goes on at the same position.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + inner.size()))
    text.replace(at, mark.size(), inner);
}

// Gives the value with its quotes and escapes, the form Fill expects; a line break in a key, for
// example, must not reach the JSON text raw.
std::string Quoted(const std::string& s) {
  std::string out;
  plainjson::AppendGoString(out, s);
  return out;
}

}  // namespace

std::string SampleConfig() {
  // Works on a fresh copy, so the template keeps its marks and each call gives the same text.
  std::string text = kSample;
  Fill(text, "@PUBLIC_KEY@", Quoted(agent::config::DefaultUpdatePublicKey));
  Fill(text, "@UPDATE_URL@", Quoted(agent::config::DefaultUpdateUrl));
  // The marks here must match the template letter for letter, since a misspelt one stays in the
  // output without an error.
  Fill(text, "@CHANNEL@", Quoted("stable"));
  return text;
}

}  // namespace tulvo::config
