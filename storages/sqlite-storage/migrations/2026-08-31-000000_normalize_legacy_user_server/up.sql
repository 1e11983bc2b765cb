-- Addresses written with the legacy phone-number server name become canonical; a legacy row never
-- displaces a canonical one, and an unexpected collision fails the migration rather than losing a row.

DELETE FROM device_registry
WHERE user_id LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM device_registry AS c WHERE c.user_id = substr(device_registry.user_id, 1, length(device_registry.user_id) - 5) || '@s.whatsapp.net' AND c.device_id = device_registry.device_id);
UPDATE device_registry SET user_id = substr(user_id, 1, length(user_id) - 5) || '@s.whatsapp.net' WHERE user_id LIKE '%@c.us';

DELETE FROM tc_tokens
WHERE jid LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM tc_tokens AS c WHERE c.jid = substr(tc_tokens.jid, 1, length(tc_tokens.jid) - 5) || '@s.whatsapp.net' AND c.device_id = tc_tokens.device_id);
UPDATE tc_tokens SET jid = substr(jid, 1, length(jid) - 5) || '@s.whatsapp.net' WHERE jid LIKE '%@c.us';

DELETE FROM sender_key_devices
WHERE device_jid LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM sender_key_devices AS c WHERE c.device_jid = substr(sender_key_devices.device_jid, 1, length(sender_key_devices.device_jid) - 5) || '@s.whatsapp.net' AND c.group_jid = sender_key_devices.group_jid AND c.device_id = sender_key_devices.device_id);
UPDATE sender_key_devices SET device_jid = substr(device_jid, 1, length(device_jid) - 5) || '@s.whatsapp.net' WHERE device_jid LIKE '%@c.us';

DELETE FROM sent_messages
WHERE chat_jid LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM sent_messages AS c WHERE c.chat_jid = substr(sent_messages.chat_jid, 1, length(sent_messages.chat_jid) - 5) || '@s.whatsapp.net' AND c.message_id = sent_messages.message_id AND c.device_id = sent_messages.device_id);
UPDATE sent_messages SET chat_jid = substr(chat_jid, 1, length(chat_jid) - 5) || '@s.whatsapp.net' WHERE chat_jid LIKE '%@c.us';

DELETE FROM msg_secrets
WHERE chat LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM msg_secrets AS c WHERE c.chat = substr(msg_secrets.chat, 1, length(msg_secrets.chat) - 5) || '@s.whatsapp.net' AND c.sender = msg_secrets.sender AND c.msg_id = msg_secrets.msg_id AND c.device_id = msg_secrets.device_id);
UPDATE msg_secrets SET chat = substr(chat, 1, length(chat) - 5) || '@s.whatsapp.net' WHERE chat LIKE '%@c.us';

DELETE FROM msg_secrets
WHERE sender LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM msg_secrets AS c WHERE c.sender = substr(msg_secrets.sender, 1, length(msg_secrets.sender) - 5) || '@s.whatsapp.net' AND c.chat = msg_secrets.chat AND c.msg_id = msg_secrets.msg_id AND c.device_id = msg_secrets.device_id);
UPDATE msg_secrets SET sender = substr(sender, 1, length(sender) - 5) || '@s.whatsapp.net' WHERE sender LIKE '%@c.us';

DELETE FROM pending_inbound_messages
WHERE chat LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM pending_inbound_messages AS c WHERE c.chat = substr(pending_inbound_messages.chat, 1, length(pending_inbound_messages.chat) - 5) || '@s.whatsapp.net' AND c.sender = pending_inbound_messages.sender AND c.id = pending_inbound_messages.id AND c.device_id = pending_inbound_messages.device_id);
UPDATE pending_inbound_messages SET chat = substr(chat, 1, length(chat) - 5) || '@s.whatsapp.net' WHERE chat LIKE '%@c.us';

DELETE FROM pending_inbound_messages
WHERE sender LIKE '%@c.us'
  AND EXISTS (SELECT 1 FROM pending_inbound_messages AS c WHERE c.sender = substr(pending_inbound_messages.sender, 1, length(pending_inbound_messages.sender) - 5) || '@s.whatsapp.net' AND c.chat = pending_inbound_messages.chat AND c.id = pending_inbound_messages.id AND c.device_id = pending_inbound_messages.device_id);
UPDATE pending_inbound_messages SET sender = substr(sender, 1, length(sender) - 5) || '@s.whatsapp.net' WHERE sender LIKE '%@c.us';

UPDATE device SET pn = substr(pn, 1, length(pn) - 5) || '@s.whatsapp.net' WHERE pn LIKE '%@c.us';
