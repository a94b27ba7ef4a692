-- Ostrane database, schema version 23, for MySQL and MariaDB (10.11 and later).
--
-- Make a database with:
--   CREATE DATABASE ostrane CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
--   mysql ostrane < db/mysql.sql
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
-- Foreign keys need InnoDB, which every table names.
--
-- Texts are utf8mb4. Names and login names compare byte for byte (utf8mb4_bin),
-- as the server compares them: "Web" and "web" are two names.

SET NAMES utf8mb4;

-- Settings: exactly one row each.

CREATE TABLE ostrane (
  schemaversion INT NOT NULL,
  welcome INT NOT NULL,
  programtimeout INT NOT NULL,
  skew INT NOT NULL,
  purgeevents INT NOT NULL,
  purgeanalytics INT NOT NULL,
  auditdefaultpasswords INT NOT NULL,
  auditmd5passwords INT NOT NULL,
  checktavroversion INT NOT NULL,
  checkostraneversion INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE messagequeue (
  flush INT NOT NULL,
  maxmsgsize INT NOT NULL,
  maxmsgevents INT NOT NULL,
  deferredsize INT NOT NULL,
  retry INT NOT NULL,
  minbackoff INT NOT NULL,
  maxbackoff INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Interned names of hosts, services, groups and control files.

CREATE TABLE name (
  id BIGINT NOT NULL PRIMARY KEY,
  name TEXT COLLATE utf8mb4_bin NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Hosts, services and groups.

CREATE TABLE host (
  id BIGINT NOT NULL PRIMARY KEY,
  created_at BIGINT,
  updated_at BIGINT,
  incarnation BIGINT,
  status INT DEFAULT 0,
  statusmodified BIGINT DEFAULT 0,
  statusheartbeat INT DEFAULT 1,
  nameid BIGINT,
  keepname INT DEFAULT 0,
  tavroid VARCHAR(255) COLLATE utf8mb4_bin UNIQUE,
  ipaddrin TEXT,
  ipaddrout TEXT,
  portin INT,
  portout INT,
  sslin INT,
  sslout INT,
  uname TEXT COLLATE utf8mb4_bin,
  password TEXT,
  description TEXT,
  poll INT,
  startdelay INT,
  controlfilenameid BIGINT,
  servicemodified BIGINT,
  serviceskew INT DEFAULT -1,
  serviceup INT DEFAULT 0,
  servicedown INT DEFAULT 0,
  serviceunmonitorauto INT DEFAULT 0,
  serviceunmonitormanual INT DEFAULT 0,
  version TEXT,
  platformname TEXT,
  platformrelease TEXT,
  platformversion TEXT,
  platformmachine TEXT,
  platformcpu INT,
  platformmemory BIGINT,
  platformswap BIGINT,
  platformuptime BIGINT DEFAULT -1
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE service (
  id BIGINT NOT NULL PRIMARY KEY,
  created_at BIGINT,
  updated_at BIGINT,
  nameid BIGINT,
  hostid BIGINT,
  status INT,
  statushint INT,
  type INT,
  monitoringstate INT,
  monitoringmode INT,
  onreboot INT,
  statusmodified BIGINT,
  everytype INT,
  everycyclenumber INT,
  everycyclecounter INT,
  everycron TEXT,
  INDEX service_hostid (hostid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE servicegroup (
  id BIGINT NOT NULL PRIMARY KEY,
  nameid BIGINT,
  hostid BIGINT,
  INDEX servicegroup_hostid (hostid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE groupedservices (
  servicegroupid BIGINT,
  service_nameid BIGINT,
  INDEX groupedservices_servicegroupid (servicegroupid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE hostgroup (
  id BIGINT NOT NULL PRIMARY KEY,
  nameid BIGINT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE groupedhost (
  groupid BIGINT,
  hostid BIGINT,
  origin INT DEFAULT 0,
  INDEX groupedhost_groupid (groupid, hostid),
  INDEX groupedhost_hostid (hostid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Statistics: one table per aggregate level, newest values by statistic.

CREATE TABLE statistics (
  id BIGINT NOT NULL PRIMARY KEY,
  serviceid BIGINT,
  type INT,
  datatype INT,
  descriptor TEXT,
  INDEX statistics_serviceid (serviceid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The statistic index of each aggregate table also holds the value, so that a
-- chart's series is read from the index alone, already in time order.
CREATE TABLE statistics_aggregate_1m (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_1m_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_1m_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_2m (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_2m_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_2m_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_15m (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_15m_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_15m_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_30m (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_30m_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_30m_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_1h (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_1h_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_1h_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_2h (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_2h_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_2h_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_4h (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_4h_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_4h_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_12h (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_12h_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_12h_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_1d (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_1d_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_1d_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_3d (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_3d_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_3d_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_7d (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_7d_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_7d_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_14d (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_14d_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_14d_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_aggregate_4w (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value_avg DOUBLE,
  count BIGINT,
  INDEX statistics_aggregate_4w_statistic (statisticsid, collectedsec, value_avg),
  INDEX statistics_aggregate_4w_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_string (
  statisticsid BIGINT,
  collectedsec BIGINT,
  value MEDIUMTEXT,
  INDEX statistics_string_statistic (statisticsid, collectedsec),
  INDEX statistics_string_time (collectedsec)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE statistics_events (
  timeframe BIGINT,
  hostid BIGINT,
  state INT,
  count INT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Events.

CREATE TABLE event (
  id BIGINT NOT NULL PRIMARY KEY,
  hostid BIGINT,
  serviceid BIGINT,
  collectedsec BIGINT,
  collectedusec BIGINT,
  service_nameid BIGINT,
  servicetype INT,
  event INT,
  state INT,
  action INT,
  message MEDIUMTEXT,
  active INT DEFAULT 0,
  hasnotice INT NOT NULL DEFAULT 0,
  INDEX event_host_time (hostid, collectedsec),
  INDEX event_host_service (hostid, service_nameid, event),
  INDEX event_service_time (service_nameid, collectedsec),
  INDEX event_time (collectedsec),
  INDEX event_active (active, event)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE eventfilter (
  eventid BIGINT,
  userid BIGINT,
  INDEX eventfilter_eventid (eventid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE eventnotice (
  eventid BIGINT,
  date BIGINT,
  uname TEXT COLLATE utf8mb4_bin,
  notice MEDIUMTEXT,
  INDEX eventnotice_eventid (eventid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Users and roles, also read by the web server's realm.

CREATE TABLE users (
  id BIGINT NOT NULL PRIMARY KEY,
  uname VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  password TEXT,
  fullname TEXT,
  title TEXT,
  email TEXT,
  phone TEXT,
  mobile TEXT,
  imname TEXT,
  imtype TEXT,
  image TEXT,
  refresh INT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE roles (
  id BIGINT NOT NULL PRIMARY KEY,
  role TEXT COLLATE utf8mb4_bin,
  description TEXT,
  admin INT DEFAULT 0,
  active INT DEFAULT 1,
  builtin INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rolerow (
  id BIGINT NOT NULL PRIMARY KEY,
  roleid BIGINT NOT NULL,
  INDEX rolerow_roleid (roleid),
  FOREIGN KEY (roleid) REFERENCES roles (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rolerowhost (
  rolerowid BIGINT NOT NULL,
  hostid BIGINT,
  INDEX rolerowhost_rolerowid (rolerowid),
  INDEX rolerowhost_hostid (hostid),
  FOREIGN KEY (rolerowid) REFERENCES rolerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rolerowhostgroup (
  rolerowid BIGINT NOT NULL,
  hostgroupid BIGINT,
  INDEX rolerowhostgroup_rolerowid (rolerowid),
  INDEX rolerowhostgroup_hostgroupid (hostgroupid),
  FOREIGN KEY (rolerowid) REFERENCES rolerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rolerowpermission (
  rolerowid BIGINT NOT NULL,
  permission INT,
  INDEX rolerowpermission_rolerowid (rolerowid),
  FOREIGN KEY (rolerowid) REFERENCES rolerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE userroles (
  userid BIGINT NOT NULL,
  roleid BIGINT NOT NULL,
  INDEX userroles_userid (userid),
  INDEX userroles_roleid (roleid),
  FOREIGN KEY (userid) REFERENCES users (id) ON DELETE CASCADE,
  FOREIGN KEY (roleid) REFERENCES roles (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Alert rules, their conditions and actions, and the queue of due actions.

CREATE TABLE rule (
  id BIGINT NOT NULL PRIMARY KEY,
  created_at BIGINT,
  updated_at BIGINT,
  description TEXT COLLATE utf8mb4_bin,
  active INT DEFAULT 1,
  operator INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rulerow (
  id BIGINT NOT NULL PRIMARY KEY,
  ruleid BIGINT NOT NULL,
  INDEX rulerow_ruleid (ruleid),
  FOREIGN KEY (ruleid) REFERENCES rule (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rulerowhost (
  rulerowid BIGINT NOT NULL,
  hostid BIGINT,
  INDEX rulerowhost_rulerowid (rulerowid),
  INDEX rulerowhost_hostid (hostid),
  FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rulerowhostgroup (
  rulerowid BIGINT NOT NULL,
  hostgroupid BIGINT,
  INDEX rulerowhostgroup_rulerowid (rulerowid),
  INDEX rulerowhostgroup_hostgroupid (hostgroupid),
  FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rulerowservice (
  rulerowid BIGINT NOT NULL,
  service_nameid BIGINT,
  INDEX rulerowservice_rulerowid (rulerowid),
  FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rulerowservicegroup (
  rulerowid BIGINT NOT NULL,
  servicegroup_nameid BIGINT,
  INDEX rulerowservicegroup_rulerowid (rulerowid),
  FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rulerowstate (
  rulerowid BIGINT NOT NULL,
  eventstate INT,
  INDEX rulerowstate_rulerowid (rulerowid),
  FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE rulerowevent (
  rulerowid BIGINT NOT NULL,
  eventid INT,
  INDEX rulerowevent_rulerowid (rulerowid),
  FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE actionrow (
  id BIGINT NOT NULL PRIMARY KEY,
  ruleid BIGINT NOT NULL,
  action INT,
  repetition INT DEFAULT 0,
  timeout INT DEFAULT -1,
  INDEX actionrow_ruleid (ruleid),
  FOREIGN KEY (ruleid) REFERENCES rule (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE actionrowtarget (
  actionrowid BIGINT NOT NULL,
  target TEXT,
  INDEX actionrowtarget_actionrowid (actionrowid),
  FOREIGN KEY (actionrowid) REFERENCES actionrow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE actionrowoption (
  actionrowid BIGINT NOT NULL,
  name TEXT,
  value TEXT,
  INDEX actionrowoption_actionrowid (actionrowid),
  FOREIGN KEY (actionrowid) REFERENCES actionrow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The pass of the program processor reads the due rows in the order of the
-- second index, a few at a time; the first settles a handled row.
CREATE TABLE actionqueue (
  actionrowid BIGINT NOT NULL,
  eventid BIGINT,
  created_at BIGINT,
  process_at BIGINT,
  INDEX actionqueue_actionrowid (actionrowid, eventid),
  INDEX actionqueue_process_at (process_at, eventid, actionrowid),
  FOREIGN KEY (actionrowid) REFERENCES actionrow (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Alert delivery: message formats, the stored outgoing queue and the servers.

CREATE TABLE messageformat (
  id BIGINT NOT NULL PRIMARY KEY,
  description TEXT,
  sendername TEXT,
  senderaddress TEXT,
  subjectsingle TEXT,
  subjectmulti TEXT,
  txtheader MEDIUMTEXT,
  txtbody MEDIUMTEXT,
  txtfooter MEDIUMTEXT,
  htmlheader MEDIUMTEXT,
  htmlbody MEDIUMTEXT,
  htmlfooter MEDIUMTEXT,
  contenttype INT DEFAULT 1,
  isdefault INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE message (
  id BIGINT NOT NULL PRIMARY KEY,
  type INT,
  contenttype TEXT,
  sendername TEXT,
  senderaddress TEXT,
  subject MEDIUMTEXT,
  body LONGTEXT,
  created BIGINT,
  retry INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Exactly these two columns in this order: the insert names no columns.
CREATE TABLE messagerecipients (
  messageid BIGINT NOT NULL,
  recipient TEXT,
  INDEX messagerecipients_messageid (messageid),
  FOREIGN KEY (messageid) REFERENCES message (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE mailserver (
  id BIGINT NOT NULL PRIMARY KEY,
  hostname TEXT,
  port INT,
  uname TEXT COLLATE utf8mb4_bin,
  password TEXT,
  usessl INT DEFAULT 0,
  isdefault INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE jabberserver (
  id BIGINT NOT NULL PRIMARY KEY,
  hostname TEXT,
  port INT,
  uname TEXT COLLATE utf8mb4_bin,
  password TEXT,
  isdefault INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Sessions of the web server's contexts that keep them over a restart. The id
-- column holds the hex SHA-256 of the session id, never the id itself.

CREATE TABLE session (
  id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  context TEXT,
  ctime BIGINT,
  atime BIGINT,
  itime BIGINT,
  authtype TEXT,
  principal TEXT COLLATE utf8mb4_bin,
  data LONGBLOB
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

START TRANSACTION;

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
