// Waits in component tests give a busy CI machine room; a passing wait returns as soon as it holds.
import { configure } from '@testing-library/preact';

configure({ asyncUtilTimeout: 5000 });
