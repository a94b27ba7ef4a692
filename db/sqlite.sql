-- Ostrane database, schema version 23, for SQLite 3.
--
-- Make a database with:  sqlite3 ostrane.db < db/sqlite.sql
--
-- The programs create and alter no table: a database is made from this file
-- and holds every table with the seed rows at the end.
--
-- Every "id" column takes its value from the server's one id sequence, which
-- starts above the largest id of the id tables, so rows added by hand must use
-- ids that are unique across all of them.
--
-- Dependent rows (role rows and memberships, rule rows and their conditions,
-- action rows with their targets, options and queue, message recipients) go
-- with the row they belong to: ids can be handed out again after a restart,
-- and a new row must never inherit an old row's rights, alerts or recipients.
-- SQLite enforces foreign keys only on connections that ask for it, so every
-- connection of the server runs "PRAGMA foreign_keys = ON".

PRAGMA foreign_keys = ON;

BEGIN TRANSACTION;

-- Settings: exactly one row each.

CREATE TABLE ostrane (
  schemaversion INTEGER NOT NULL,
  welcome INTEGER NOT NULL,
  programtimeout INTEGER NOT NULL,
  skew INTEGER NOT NULL,
  purgeevents INTEGER NOT NULL,
  purgeanalytics INTEGER NOT NULL,
  auditdefaultpasswords INTEGER NOT NULL,
  auditmd5passwords INTEGER NOT NULL,
  checktavroversion INTEGER NOT NULL,
  checkostraneversion INTEGER NOT NULL
);

CREATE TABLE messagequeue (
  flush INTEGER NOT NULL,
  maxmsgsize INTEGER NOT NULL,
  maxmsgevents INTEGER NOT NULL,
  deferredsize INTEGER NOT NULL,
  retry INTEGER NOT NULL,
  minbackoff INTEGER NOT NULL,
  maxbackoff INTEGER NOT NULL
);

-- Interned names of hosts, services, groups and control files.

CREATE TABLE name (
  id INTEGER PRIMARY KEY NOT NULL,
  name TEXT NOT NULL
);

-- Hosts, services and groups.

CREATE TABLE host (
  id INTEGER PRIMARY KEY NOT NULL,
  created_at INTEGER,
  updated_at INTEGER,
  incarnation INTEGER,
  status INTEGER DEFAULT 0,
  statusmodified INTEGER DEFAULT 0,
  statusheartbeat INTEGER DEFAULT 1,
  nameid INTEGER,
  keepname INTEGER DEFAULT 0,
  tavroid TEXT UNIQUE,
  ipaddrin TEXT,
  ipaddrout TEXT,
  portin INTEGER,
  portout INTEGER,
  sslin INTEGER,
  sslout INTEGER,
  uname TEXT,
  password TEXT,
  description TEXT,
  poll INTEGER,
  startdelay INTEGER,
  controlfilenameid INTEGER,
  servicemodified INTEGER,
  serviceskew INTEGER DEFAULT -1,
  serviceup INTEGER DEFAULT 0,
  servicedown INTEGER DEFAULT 0,
  serviceunmonitorauto INTEGER DEFAULT 0,
  serviceunmonitormanual INTEGER DEFAULT 0,
  version TEXT,
  platformname TEXT,
  platformrelease TEXT,
  platformversion TEXT,
  platformmachine TEXT,
  platformcpu INTEGER,
  platformmemory INTEGER,
  platformswap INTEGER,
  platformuptime INTEGER DEFAULT -1
);

CREATE TABLE service (
  id INTEGER PRIMARY KEY NOT NULL,
  created_at INTEGER,
  updated_at INTEGER,
  nameid INTEGER,
  hostid INTEGER,
  status INTEGER,
  statushint INTEGER,
  type INTEGER,
  monitoringstate INTEGER,
  monitoringmode INTEGER,
  onreboot INTEGER,
  statusmodified INTEGER,
  everytype INTEGER,
  everycyclenumber INTEGER,
  everycyclecounter INTEGER,
  everycron TEXT
);
CREATE INDEX service_hostid ON service (hostid);

CREATE TABLE servicegroup (
  id INTEGER PRIMARY KEY NOT NULL,
  nameid INTEGER,
  hostid INTEGER
);
CREATE INDEX servicegroup_hostid ON servicegroup (hostid);

CREATE TABLE groupedservices (
  servicegroupid INTEGER,
  service_nameid INTEGER
);
CREATE INDEX groupedservices_servicegroupid ON groupedservices (servicegroupid);

CREATE TABLE hostgroup (
  id INTEGER PRIMARY KEY NOT NULL,
  nameid INTEGER
);

CREATE TABLE groupedhost (
  groupid INTEGER,
  hostid INTEGER,
  origin INTEGER DEFAULT 0
);
CREATE INDEX groupedhost_groupid ON groupedhost (groupid, hostid);
CREATE INDEX groupedhost_hostid ON groupedhost (hostid);

-- Statistics: one table per aggregate level, newest values by statistic.

CREATE TABLE statistics (
  id INTEGER PRIMARY KEY NOT NULL,
  serviceid INTEGER,
  type INTEGER,
  datatype INTEGER,
  descriptor TEXT
);
CREATE INDEX statistics_serviceid ON statistics (serviceid);

-- The statistic index of each aggregate table also holds the value, so that a
-- chart's series is read from the index alone, already in time order.
CREATE TABLE statistics_aggregate_1m (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_1m_statistic ON statistics_aggregate_1m (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_1m_time ON statistics_aggregate_1m (collectedsec);

CREATE TABLE statistics_aggregate_2m (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_2m_statistic ON statistics_aggregate_2m (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_2m_time ON statistics_aggregate_2m (collectedsec);

CREATE TABLE statistics_aggregate_15m (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_15m_statistic ON statistics_aggregate_15m (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_15m_time ON statistics_aggregate_15m (collectedsec);

CREATE TABLE statistics_aggregate_30m (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_30m_statistic ON statistics_aggregate_30m (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_30m_time ON statistics_aggregate_30m (collectedsec);

CREATE TABLE statistics_aggregate_1h (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_1h_statistic ON statistics_aggregate_1h (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_1h_time ON statistics_aggregate_1h (collectedsec);

CREATE TABLE statistics_aggregate_2h (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_2h_statistic ON statistics_aggregate_2h (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_2h_time ON statistics_aggregate_2h (collectedsec);

CREATE TABLE statistics_aggregate_4h (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_4h_statistic ON statistics_aggregate_4h (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_4h_time ON statistics_aggregate_4h (collectedsec);

CREATE TABLE statistics_aggregate_12h (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_12h_statistic ON statistics_aggregate_12h (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_12h_time ON statistics_aggregate_12h (collectedsec);

CREATE TABLE statistics_aggregate_1d (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_1d_statistic ON statistics_aggregate_1d (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_1d_time ON statistics_aggregate_1d (collectedsec);

CREATE TABLE statistics_aggregate_3d (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_3d_statistic ON statistics_aggregate_3d (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_3d_time ON statistics_aggregate_3d (collectedsec);

CREATE TABLE statistics_aggregate_7d (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_7d_statistic ON statistics_aggregate_7d (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_7d_time ON statistics_aggregate_7d (collectedsec);

CREATE TABLE statistics_aggregate_14d (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_14d_statistic ON statistics_aggregate_14d (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_14d_time ON statistics_aggregate_14d (collectedsec);

CREATE TABLE statistics_aggregate_4w (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value_avg REAL,
  count INTEGER
);
CREATE INDEX statistics_aggregate_4w_statistic ON statistics_aggregate_4w (statisticsid, collectedsec, value_avg);
CREATE INDEX statistics_aggregate_4w_time ON statistics_aggregate_4w (collectedsec);

CREATE TABLE statistics_string (
  statisticsid INTEGER,
  collectedsec INTEGER,
  value TEXT
);
CREATE INDEX statistics_string_statistic ON statistics_string (statisticsid, collectedsec);
CREATE INDEX statistics_string_time ON statistics_string (collectedsec);

CREATE TABLE statistics_events (
  timeframe INTEGER,
  hostid INTEGER,
  state INTEGER,
  count INTEGER
);

-- Events.

CREATE TABLE event (
  id INTEGER PRIMARY KEY NOT NULL,
  hostid INTEGER,
  serviceid INTEGER,
  collectedsec INTEGER,
  collectedusec INTEGER,
  service_nameid INTEGER,
  servicetype INTEGER,
  event INTEGER,
  state INTEGER,
  action INTEGER,
  message TEXT,
  active INTEGER DEFAULT 0,
  hasnotice INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX event_host_time ON event (hostid, collectedsec);
CREATE INDEX event_host_service ON event (hostid, service_nameid, event);
CREATE INDEX event_service_time ON event (service_nameid, collectedsec);
CREATE INDEX event_time ON event (collectedsec);
CREATE INDEX event_active ON event (active, event);

CREATE TABLE eventfilter (
  eventid INTEGER,
  userid INTEGER
);
CREATE INDEX eventfilter_eventid ON eventfilter (eventid);

CREATE TABLE eventnotice (
  eventid INTEGER,
  date INTEGER,
  uname TEXT,
  notice TEXT
);
CREATE INDEX eventnotice_eventid ON eventnotice (eventid);

-- Users and roles, also read by the web server's realm.

CREATE TABLE users (
  id INTEGER PRIMARY KEY NOT NULL,
  uname TEXT NOT NULL UNIQUE,
  password TEXT,
  fullname TEXT,
  title TEXT,
  email TEXT,
  phone TEXT,
  mobile TEXT,
  imname TEXT,
  imtype TEXT,
  image TEXT,
  refresh INTEGER
);

CREATE TABLE roles (
  id INTEGER PRIMARY KEY NOT NULL,
  role TEXT,
  description TEXT,
  admin INTEGER DEFAULT 0,
  active INTEGER DEFAULT 1,
  builtin INTEGER DEFAULT 0
);

CREATE TABLE rolerow (
  id INTEGER PRIMARY KEY NOT NULL,
  roleid INTEGER NOT NULL REFERENCES roles (id) ON DELETE CASCADE
);
CREATE INDEX rolerow_roleid ON rolerow (roleid);

CREATE TABLE rolerowhost (
  rolerowid INTEGER NOT NULL REFERENCES rolerow (id) ON DELETE CASCADE,
  hostid INTEGER
);
CREATE INDEX rolerowhost_rolerowid ON rolerowhost (rolerowid);
CREATE INDEX rolerowhost_hostid ON rolerowhost (hostid);

CREATE TABLE rolerowhostgroup (
  rolerowid INTEGER NOT NULL REFERENCES rolerow (id) ON DELETE CASCADE,
  hostgroupid INTEGER
);
CREATE INDEX rolerowhostgroup_rolerowid ON rolerowhostgroup (rolerowid);
CREATE INDEX rolerowhostgroup_hostgroupid ON rolerowhostgroup (hostgroupid);

CREATE TABLE rolerowpermission (
  rolerowid INTEGER NOT NULL REFERENCES rolerow (id) ON DELETE CASCADE,
  permission INTEGER
);
CREATE INDEX rolerowpermission_rolerowid ON rolerowpermission (rolerowid);

CREATE TABLE userroles (
  userid INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  roleid INTEGER NOT NULL REFERENCES roles (id) ON DELETE CASCADE
);
CREATE INDEX userroles_userid ON userroles (userid);
CREATE INDEX userroles_roleid ON userroles (roleid);

-- Alert rules, their conditions and actions, and the queue of due actions.

CREATE TABLE rule (
  id INTEGER PRIMARY KEY NOT NULL,
  created_at INTEGER,
  updated_at INTEGER,
  description TEXT,
  active INTEGER DEFAULT 1,
  operator INTEGER DEFAULT 0
);

CREATE TABLE rulerow (
  id INTEGER PRIMARY KEY NOT NULL,
  ruleid INTEGER NOT NULL REFERENCES rule (id) ON DELETE CASCADE
);
CREATE INDEX rulerow_ruleid ON rulerow (ruleid);

CREATE TABLE rulerowhost (
  rulerowid INTEGER NOT NULL REFERENCES rulerow (id) ON DELETE CASCADE,
  hostid INTEGER
);
CREATE INDEX rulerowhost_rulerowid ON rulerowhost (rulerowid);
CREATE INDEX rulerowhost_hostid ON rulerowhost (hostid);

CREATE TABLE rulerowhostgroup (
  rulerowid INTEGER NOT NULL REFERENCES rulerow (id) ON DELETE CASCADE,
  hostgroupid INTEGER
);
CREATE INDEX rulerowhostgroup_rulerowid ON rulerowhostgroup (rulerowid);
CREATE INDEX rulerowhostgroup_hostgroupid ON rulerowhostgroup (hostgroupid);

CREATE TABLE rulerowservice (
  rulerowid INTEGER NOT NULL REFERENCES rulerow (id) ON DELETE CASCADE,
  service_nameid INTEGER
);
CREATE INDEX rulerowservice_rulerowid ON rulerowservice (rulerowid);

CREATE TABLE rulerowservicegroup (
  rulerowid INTEGER NOT NULL REFERENCES rulerow (id) ON DELETE CASCADE,
  servicegroup_nameid INTEGER
);
CREATE INDEX rulerowservicegroup_rulerowid ON rulerowservicegroup (rulerowid);

CREATE TABLE rulerowstate (
  rulerowid INTEGER NOT NULL REFERENCES rulerow (id) ON DELETE CASCADE,
  eventstate INTEGER
);
CREATE INDEX rulerowstate_rulerowid ON rulerowstate (rulerowid);

CREATE TABLE rulerowevent (
  rulerowid INTEGER NOT NULL REFERENCES rulerow (id) ON DELETE CASCADE,
  eventid INTEGER
);
CREATE INDEX rulerowevent_rulerowid ON rulerowevent (rulerowid);

CREATE TABLE actionrow (
  id INTEGER PRIMARY KEY NOT NULL,
  ruleid INTEGER NOT NULL REFERENCES rule (id) ON DELETE CASCADE,
  action INTEGER,
  repetition INTEGER DEFAULT 0,
  timeout INTEGER DEFAULT -1
);
CREATE INDEX actionrow_ruleid ON actionrow (ruleid);

CREATE TABLE actionrowtarget (
  actionrowid INTEGER NOT NULL REFERENCES actionrow (id) ON DELETE CASCADE,
  target TEXT
);
CREATE INDEX actionrowtarget_actionrowid ON actionrowtarget (actionrowid);

CREATE TABLE actionrowoption (
  actionrowid INTEGER NOT NULL REFERENCES actionrow (id) ON DELETE CASCADE,
  name TEXT,
  value TEXT
);
CREATE INDEX actionrowoption_actionrowid ON actionrowoption (actionrowid);

CREATE TABLE actionqueue (
  actionrowid INTEGER NOT NULL REFERENCES actionrow (id) ON DELETE CASCADE,
  eventid INTEGER,
  created_at INTEGER,
  process_at INTEGER
);
-- The pass of the program processor reads the due rows in the order of the
-- second index, a few at a time; the first settles a handled row.
CREATE INDEX actionqueue_actionrowid ON actionqueue (actionrowid, eventid);
CREATE INDEX actionqueue_process_at ON actionqueue (process_at, eventid, actionrowid);

-- Alert delivery: message formats, the stored outgoing queue and the servers.

CREATE TABLE messageformat (
  id INTEGER PRIMARY KEY NOT NULL,
  description TEXT,
  sendername TEXT,
  senderaddress TEXT,
  subjectsingle TEXT,
  subjectmulti TEXT,
  txtheader TEXT,
  txtbody TEXT,
  txtfooter TEXT,
  htmlheader TEXT,
  htmlbody TEXT,
  htmlfooter TEXT,
  contenttype INTEGER DEFAULT 1,
  isdefault INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE message (
  id INTEGER PRIMARY KEY NOT NULL,
  type INTEGER,
  contenttype TEXT,
  sendername TEXT,
  senderaddress TEXT,
  subject TEXT,
  body TEXT,
  created INTEGER,
  retry INTEGER DEFAULT 0
);

-- Exactly these two columns in this order: the insert names no columns.
CREATE TABLE messagerecipients (
  messageid INTEGER NOT NULL REFERENCES message (id) ON DELETE CASCADE,
  recipient TEXT
);
CREATE INDEX messagerecipients_messageid ON messagerecipients (messageid);

CREATE TABLE mailserver (
  id INTEGER PRIMARY KEY NOT NULL,
  hostname TEXT,
  port INTEGER,
  uname TEXT,
  password TEXT,
  usessl INTEGER DEFAULT 0,
  isdefault INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE jabberserver (
  id INTEGER PRIMARY KEY NOT NULL,
  hostname TEXT,
  port INTEGER,
  uname TEXT,
  password TEXT,
  isdefault INTEGER NOT NULL DEFAULT 0
);

-- Sessions of the web server's contexts that keep them over a restart. The id
-- column holds the hex SHA-256 of the session id, never the id itself.

CREATE TABLE session (
  id TEXT PRIMARY KEY NOT NULL,
  context TEXT,
  ctime INTEGER,
  atime INTEGER,
  itime INTEGER,
  authtype TEXT,
  principal TEXT,
  data BLOB
);

-- Seed rows.
--
-- Settings: first run still open, alert programs stopped after 5 minutes, an
-- agent late by 3 poll intervals fails its heartbeat, events and aggregated
-- statistics kept for a year, both password audits on, release checks off
-- until the operator turns them on in the first-run pages (the release feed's
-- address is a setting of conf/server.xml).

INSERT INTO ostrane (schemaversion, welcome, programtimeout, skew, purgeevents, purgeanalytics,
                     auditdefaultpasswords, auditmd5passwords, checktavroversion,
                     checkostraneversion)
  VALUES (23, 1, 300, 3, 8, 8, 1, 1, 0, 0);

-- Message queue: gather alerts for 5 seconds, at most 1 MB and 200 events in
-- one message, keep up to 1000 failed messages for up to 10 retries, backing
-- off from one minute up to one hour.

INSERT INTO messagequeue (flush, maxmsgsize, maxmsgevents, deferredsize, retry, minbackoff,
                          maxbackoff)
  VALUES (5, 1048576, 200, 1000, 10, 60, 3600);

-- Message formats: 1 alerts, 2 the test message, 3 the body of a message over
-- the size or event limit. "$HOST" in a sender address is this machine's name.

INSERT INTO messageformat (id, description, sendername, senderaddress, subjectsingle,
                           subjectmulti, txtheader, txtbody, txtfooter, htmlheader, htmlbody,
                           htmlfooter, contenttype, isdefault)
  VALUES (1, 'Alert message', 'Ostrane', 'ostrane@$HOST',
          'Ostrane: $EVENT -- $SERVICE on $HOST',
          'Ostrane: $COUNT events',
          '',
          'Date:        $DATE
Host:        $HOST
Service:     $SERVICE
Event:       $EVENT
Action:      $ACTION
Description: $DESCRIPTION

',
          '--
Ostrane
',
          '<html><body>
',
          '<table style="margin-bottom: 1em">
<tr><th align="left">Date</th><td>$DATE</td></tr>
<tr><th align="left">Host</th><td>$HOST</td></tr>
<tr><th align="left">Service</th><td>$SERVICE</td></tr>
<tr><th align="left">Event</th><td>$EVENT</td></tr>
<tr><th align="left">Action</th><td>$ACTION</td></tr>
<tr><th align="left">Description</th><td>$DESCRIPTION</td></tr>
</table>
',
          '<p>Ostrane</p>
</body></html>
',
          0, 1);

INSERT INTO messageformat (id, description, sendername, senderaddress, subjectsingle,
                           subjectmulti, txtheader, txtbody, txtfooter, htmlheader, htmlbody,
                           htmlfooter, contenttype, isdefault)
  VALUES (2, 'Test message', 'Ostrane', 'ostrane@$HOST',
          'Ostrane test message',
          NULL,
          '',
          'This is a test message from Ostrane. Alerts can be delivered this way.
',
          '',
          '',
          '<html><body><p>This is a test message from Ostrane. Alerts can be delivered this way.</p></body></html>
',
          '',
          1, 0);

INSERT INTO messageformat (id, description, sendername, senderaddress, subjectsingle,
                           subjectmulti, txtheader, txtbody, txtfooter, htmlheader, htmlbody,
                           htmlfooter, contenttype, isdefault)
  VALUES (3, 'Message over the limits', 'Ostrane', 'ostrane@$HOST',
          NULL,
          NULL,
          '',
          'This alert holds more events, or more text, than one message may carry, so they are not listed here. The events report of Ostrane shows them all.
',
          '',
          '',
          '<html><body><p>This alert holds more events, or more text, than one message may carry, so they are not listed here. The events report of Ostrane shows them all.</p></body></html>
',
          '',
          1, 0);

-- Roles: the built-in administrator role, and the built-in role of the
-- agents, whose one row grants "Collector access" on every host.

INSERT INTO roles (id, role, description, admin, active, builtin)
  VALUES (4, 'admin', 'Administrators: every right on every host and the administration', 1, 1, 1);
INSERT INTO roles (id, role, description, admin, active, builtin)
  VALUES (5, 'collector', 'Tavro agents: report the status of their host', 0, 1, 1);
INSERT INTO rolerow (id, roleid) VALUES (6, 5);
INSERT INTO rolerowpermission (rolerowid, permission) VALUES (6, 1);

-- The default accounts. Their passwords are the well-known defaults in the
-- salted SHA-256 form; the first-run pages have the operator replace them, and
-- the default-password audit flags them until then.

INSERT INTO users (id, uname, password, fullname, title, email, phone, mobile, imname, imtype,
                   image, refresh)
  VALUES (7, 'admin',
          '#5d231120e438cfac4b3a3269ed47b09a#8b8e638fa7db35175de0f1a734d3b87c56d2eaf14a0ff43ac81451aefaa47164',
          'Administrator', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0);
INSERT INTO users (id, uname, password, fullname, title, email, phone, mobile, imname, imtype,
                   image, refresh)
  VALUES (8, 'tavro',
          '#9a074e0c9cffed8668461a5bf1a043b2#93fa2204480ad77ff1c09ab294e4cf5419b8624a698d7c8798cb3a954c6c920d',
          'Tavro agent', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0);
INSERT INTO userroles (userid, roleid) VALUES (7, 4);
INSERT INTO userroles (userid, roleid) VALUES (8, 5);

COMMIT;
